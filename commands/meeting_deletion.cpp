// delete_meeting: the meeting's files go first, then its row. Files are removed only inside the
// meeting's own folder, compared as canonical paths, so a stored path that names a file
// elsewhere (edited database, moved folder, symbolic link) never deletes anything outside it.
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "app/support/log.hpp"
#include "app/support/os_error.hpp"
#include "commands/library_commands.hpp"
#include "processing/audio_retention.hpp"
#include "storage/meeting_queries.hpp"

namespace qv::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quorvane::meeting";
constexpr const char* kBusy = "Finish or cancel this meeting's background jobs before deleting it";

// The file a stored track path names, when it lies directly in `folder` (canonical); none for
// an empty path, a path without a file name, or one whose folder is elsewhere or gone.
std::optional<fs::path> track_inside(const std::string& stored, const fs::path& folder) {
  if (stored.empty()) return std::nullopt;
  const fs::path path(stored);
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::error_code ec;
  const fs::path parent = fs::canonical(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec);
  if (ec) return std::nullopt;  // its folder is gone, so is the file
  if (parent != folder) {
    log::warn(kTarget, "Not deleting {}: it is outside the meeting folder {}", stored, folder.string());
    return std::nullopt;
  }
  return folder / name;
}

// Removes a file (a symbolic link itself, never its target); a missing file is fine.
Status unlink_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(last_os_error_text());
  return ok();
}

}  // namespace

Status delete_meeting(AppState& state, const std::string& id) {
  auto store = state.meeting_store.lock();
  if (store->recording && store->recording->meeting_id == id) return fail("Stop the active meeting before deleting it");
  Database& db = store->connection;
  auto meeting = get_meeting(db, id);
  if (!meeting) return fail("Meeting not found");
  if (meeting->status == "processing") return fail(kBusy);
  auto active = meeting_has_active_jobs(db, id);
  if (!active) return fail(active.error());
  if (*active) return fail(kBusy);

  std::optional<fs::path> folder;
  // A bare file name has no folder of its own (its parent would be the working folder).
  if (auto stored = retained_meeting_folder(db, *meeting); stored && !stored->empty()) {
    std::error_code ec;
    fs::path canonical = fs::canonical(*stored, ec);
    if (!ec && fs::is_directory(canonical, ec)) folder = canonical;
  }

  // The row goes first, inside a transaction that commits only once the files are gone: a
  // database that refuses the deletion leaves every file in place, and a file that cannot be
  // removed rolls the row back.
  auto tx = db.begin();
  if (!tx) return fail("Failed to delete meeting: " + tx.error());
  auto remove = db.prepare("DELETE FROM meetings WHERE id = ?1");
  if (!remove) return fail("Failed to delete meeting: " + remove.error());
  remove->bind(1, id);
  if (auto s = remove->run(); !s) return fail("Failed to delete meeting: " + s.error());

  if (folder) {
    for (const std::string* stored :
         {&meeting->microphone_path, &meeting->system_audio_path,
          meeting->mixed_audio_path ? &*meeting->mixed_audio_path : nullptr}) {
      if (stored == nullptr) continue;
      auto track = track_inside(*stored, *folder);
      if (!track) continue;
      if (auto removed = unlink_file(*track); !removed) return fail("Could not delete meeting audio: " + removed.error());
    }
    for (const char* name : {"transcript.txt", "notes.md"}) {
      if (auto removed = unlink_file(*folder / name); !removed) {
        return fail("Could not delete meeting notes: " + removed.error());
      }
    }
    if (auto removed = remove_imported_original(*folder); !removed) {
      return fail("Could not delete imported audio: " + removed.error());
    }
    (void)::rmdir(folder->c_str());  // only an empty folder goes
  }

  if (auto s = tx->commit(); !s) return fail("Failed to delete meeting: " + s.error());
  return ok();
}

}  // namespace qv::commands
