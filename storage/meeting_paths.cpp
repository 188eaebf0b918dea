/*
 * Works out folders and file names from the track paths stored as text, and adds up the size of a
 * folder tree. Paths are first stripped of trailing separators and "." steps, since
 * std::filesystem would otherwise see an empty or "." file name at the end and return the folder
 * itself as its parent.
 */
#include "storage/meeting_paths.hpp"

#include <system_error>

#include "app/support/text.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

// The path with trailing separators and trailing "." steps removed (a lone root is kept).
std::string without_trailing_steps(std::string_view stored) {
  std::string s(stored);
  for (;;) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    // Only the dot is removed here; the next round takes the separator. "a/b/./" becomes "a/b/.",
    // then "a/b/", then "a/b".
    if (s.size() >= 2 && s.ends_with("/.")) {
      s.resize(s.size() - 1);
      continue;
    }
    return s;
  }
}

}  // namespace

std::optional<fs::path> stored_path_parent(std::string_view stored) {
  if (stored.empty()) return std::nullopt;
  const std::string cleaned = without_trailing_steps(stored);
  const fs::path p(cleaned);
  if (cleaned == "/" || cleaned == "." || p.relative_path().empty()) return std::nullopt;
  return p.parent_path();
}

std::optional<fs::path> meeting_folder_from_paths(const Meeting& meeting) {
  for (const std::string* candidate : {&meeting.microphone_path, &meeting.system_audio_path}) {
    if (auto parent = stored_path_parent(*candidate)) return parent;
  }
  if (meeting.mixed_audio_path) return stored_path_parent(*meeting.mixed_audio_path);
  return std::nullopt;
}

std::uint64_t folder_size(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // Looks at the link itself, not its target, so a link back to a parent folder cannot cause
    // endless recursion.
    const auto status = it->symlink_status(entry_ec);
    if (entry_ec) continue;
    if (fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      total += folder_size(it->path());
      continue;
    }
    const auto size = it->file_size(entry_ec);
    if (!entry_ec) total += size;
  }
  return total;
}

// Only the last name is kept: "old/mic.wav" moved to "new" gives "new/mic.wav".
std::string moved_track_path(const fs::path& new_folder, const std::string& old_path) {
  if (old_path.empty()) return old_path;
  const fs::path cleaned(without_trailing_steps(old_path));
  const fs::path name = cleaned.filename();
  if (name.empty() || name == ".." || name == "." || cleaned == cleaned.root_path()) return old_path;
  return stored_path_text(new_folder / name);
}

std::string stored_path_text(const fs::path& path) { return text::utf8_lossy(path.native()); }

}  // namespace qv
