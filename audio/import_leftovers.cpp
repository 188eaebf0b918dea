#include "audio/import_leftovers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <string>

#include "app/support/log.hpp"
#include "app/support/os_error.hpp"
#include "storage/database.hpp"

namespace qv {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "quorvane::meeting";

// The same folder reached through other spellings (a trailing separator, a symbolic link in the
// recordings folder's path) compares equal.
fs::path normal(const fs::path& p) {
  std::error_code ec;
  auto canonical = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : canonical;
}

// Every folder a meeting row names: the folder of each stored track and mix, and each retained
// folder. None when the library cannot be read.
std::optional<std::set<fs::path>> named_folders(Database& db) {
  std::set<fs::path> folders;
  auto read = [&](const char* sql, bool is_folder) -> bool {
    auto stmt = db.prepare(sql);
    if (!stmt) return false;
    for (;;) {
      auto row = stmt->step();
      if (!row) return false;
      if (!*row) return true;
      for (int column = 0; column < 3; ++column) {
        if (stmt->is_null(column)) continue;
        auto text = stmt->strict_text(column);
        if (!text || text->empty()) continue;
        const fs::path path(*text);
        folders.insert(normal(is_folder ? path : path.parent_path()));
      }
    }
  };
  if (!read("SELECT microphone_path, system_audio_path, mixed_audio_path FROM meetings", false)) return std::nullopt;
  if (!read("SELECT path, NULL, NULL FROM retained_meeting_folders", true)) return std::nullopt;
  return folders;
}

bool made_by_import(const std::string& name) {
  return name == kImportInProgressMarker || name == "meeting.wav" || name.starts_with("original.");
}

}  // namespace

Status mark_import_in_progress(const fs::path& folder) {
  const fs::path marker = folder / kImportInProgressMarker;
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(last_os_error_text());
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) return fail(last_os_error_text());
  return ok();
}

void clear_import_marker(const fs::path& folder) {
  std::error_code ec;
  fs::remove(folder / kImportInProgressMarker, ec);
  if (ec) log::warn(kTarget, "Could not remove the import marker in {}: {}", folder.string(), os_error_text(ec));
}

std::vector<fs::path> remove_unfinished_imports(Database& db, const std::vector<fs::path>& roots) {
  std::vector<fs::path> removed;
  // The marked folders first: the library is read only when there is one.
  std::vector<fs::path> marked;
  std::set<fs::path> seen;
  for (const auto& root : roots) {
    if (!seen.insert(normal(root)).second) continue;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) continue;
    for (const auto& entry : it) {
      std::error_code entry_ec;
      if (!entry.is_directory(entry_ec) || entry.is_symlink(entry_ec)) continue;
      if (fs::is_regular_file(entry.path() / kImportInProgressMarker, entry_ec)) marked.push_back(entry.path());
    }
  }
  if (marked.empty()) return removed;
  const auto named = named_folders(db);
  if (!named) return removed;
  {
    for (const auto& folder : marked) {
      std::error_code entry_ec;
      if (named->contains(normal(folder))) {
        clear_import_marker(folder);  // the row was stored just before the kill
        continue;
      }
      std::vector<fs::path> files;
      for (const auto& file : fs::directory_iterator(folder, entry_ec)) {
        std::error_code file_ec;
        const std::string name = file.path().filename().string();
        if (name != kImportInProgressMarker && made_by_import(name) && file.is_regular_file(file_ec) &&
            !file.is_symlink(file_ec)) {
          files.push_back(file.path());
        }
      }
      // The marker goes last, and only once the import's files are gone, so that a removal that
      // failed is tried again at the next start.
      bool all_gone = !entry_ec;
      for (const auto& file : files) {
        std::error_code file_ec;
        if (!fs::remove(file, file_ec) && file_ec) all_gone = false;
      }
      if (!all_gone) continue;
      fs::remove(folder / kImportInProgressMarker, entry_ec);
      fs::remove(folder, entry_ec);  // only when empty: anything else in it stays
      if (!fs::exists(folder, entry_ec) && !entry_ec) {
        log::info(kTarget, "Removed what an unfinished import left in {}", folder.string());
        removed.push_back(folder);
      }
    }
  }
  return removed;
}

}  // namespace qv
