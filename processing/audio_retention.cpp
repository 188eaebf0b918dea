/*
 * Deletes the audio of meetings that no longer need it, while their database rows and transcripts
 * stay. The settings decide how many meetings keep their audio; those beyond that number are
 * filtered and pruned one by one with the meeting store locked. Pruning checks every path first,
 * then records the folder, deletes the files and finally clears the paths in the row. That order
 * lets an interrupted or failed prune be repeated, because the row still names the files until the
 * end.
 */
#include "processing/audio_retention.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

#include "app/app_state.hpp"
#include "app/support/log.hpp"
#include "app/support/os_error.hpp"
#include "app/support/text.hpp"
#include "storage/meeting_paths.hpp"
#include "storage/meeting_queries.hpp"

namespace qv {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 8> kOriginalExtensions = {"wav", "mp3", "m4a", "aac", "ogg", "oga", "flac", "webm"};

// The stem must match exactly, but the extension may be in any case: "original.MP3" matches,
// "Original.mp3" and "original.tar.gz" do not.
bool is_imported_original(const fs::path& name) {
  if (name.stem() != "original") return false;
  std::string extension = name.extension().string();
  // Covers "original" and "original.", which have no extension text; substr(1) would throw on an
  // empty one.
  if (extension.size() < 2) return false;
  extension = text::ascii_lower(std::string_view(extension).substr(1));
  for (auto allowed : kOriginalExtensions)
    if (extension == allowed) return true;
  return false;
}

// Deleting follows only paths that really lie in the meeting's own folder: a stored path that
// leads elsewhere (edited row, moved folder, a link) is never deleted.
bool lies_in_folder(const fs::path& file, const fs::path& folder) {
  std::error_code ec;
  fs::path real_folder = fs::canonical(fs::absolute(folder, ec), ec);
  if (ec) return false;
  // Resolves the parent, not the file, because unlink removes the last component itself even when
  // that is a link.
  fs::path real_parent = fs::canonical(fs::absolute(file, ec).parent_path(), ec);
  if (ec) return false;
  return real_parent == real_folder;
}

// A dangling link is not gone, and neither is a path whose status cannot be read; both still go
// through the folder check.
bool file_is_gone(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

// Prunes one candidate; false when it was abandoned.
bool prune_one(Database& db, const Meeting& meeting, const std::vector<fs::path>& files) {
  std::optional<fs::path> folder = stored_path_parent(files.front().string());
  // All files are checked before the first is deleted, so one stray path leaves the whole meeting
  // untouched. Without a folder, the loop passes only if every file is already gone.
  for (const auto& file : files) {
    if (file_is_gone(file)) continue;
    if (!folder || !lies_in_folder(file, *folder)) {
      log::warn("quorvane::meeting", "Could not prune audio for {}: {} is outside the meeting folder", meeting.id,
                file.string());
      return false;
    }
  }

  // Stored before the paths are cleared, since afterwards the row no longer tells where the folder
  // is. Replacing an earlier record makes a retry harmless.
  if (folder) {
    auto insert = db.prepare("INSERT OR REPLACE INTO retained_meeting_folders (meeting_id, path) VALUES (?1, ?2)");
    if (!insert) return false;
    insert->bind(1, meeting.id).bind(2, stored_path_text(*folder));
    if (!insert->run()) return false;
  }

  for (const auto& file : files) {
    // A file that is already missing counts as deleted, so a retry can get past the files removed
    // last time.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      log::warn("quorvane::meeting", "Could not prune audio for {}: {}", meeting.id, last_os_error_text());
      return false;
    }
  }

  if (folder) {
    if (auto removed = remove_imported_original(*folder); !removed) {
      log::warn("quorvane::meeting", "Could not prune original audio for {}: {}", meeting.id, removed.error());
      return false;
    }
    // Only an empty folder goes; one still holding transcript.txt and notes.md stays.
    (void)::rmdir(folder->c_str());
  }

  auto update =
      db.prepare("UPDATE meetings SET microphone_path = '', system_audio_path = '', mixed_audio_path = NULL WHERE id = ?1");
  if (!update) return false;
  update->bind(1, meeting.id);
  return update->run().has_value();
}

}  // namespace

// A missing folder is a success, as there is nothing left to remove.
Status remove_imported_original(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return ok();
    return fail(os_error_text(ec));
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(os_error_text(ec));
    const fs::path& path = it->path();
    if (!is_imported_original(path.filename())) continue;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(last_os_error_text());
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so the error
  // has to be tested here as well.
  if (ec) return fail(os_error_text(ec));
  return ok();
}

std::vector<std::string> prune_meeting_audio(MeetingStore& store, std::size_t keep) {
  std::vector<std::string> pruned;
  auto meetings = load_meetings(store.connection);
  // The first `keep` meetings in the order of load_meetings are spared, and they count even if
  // they have no audio. With keep 5 and 8 meetings, indexes 5 to 7 are considered.
  for (std::size_t i = keep; i < meetings.size(); ++i) {
    const Meeting& meeting = meetings[i];
    if (meeting.status != "ready") continue;
    // Without a transcript, the audio is still needed to make one.
    if (text::is_blank(meeting.transcript)) continue;
    auto active = meeting_has_active_jobs(store.connection, meeting.id);
    // A failed query is treated like an active job: the audio stays.
    if (!active || *active) continue;
    if (store.recording && store.recording->meeting_id == meeting.id) continue;
    std::vector<fs::path> files;
    if (!meeting.microphone_path.empty()) files.emplace_back(meeting.microphone_path);
    if (!meeting.system_audio_path.empty()) files.emplace_back(meeting.system_audio_path);
    if (meeting.mixed_audio_path && !meeting.mixed_audio_path->empty()) files.emplace_back(*meeting.mixed_audio_path);
    // Meetings pruned earlier have empty paths and drop out here, so they are not reported again.
    if (files.empty()) continue;
    if (prune_one(store.connection, meeting, files)) pruned.push_back(meeting.id);
  }
  return pruned;
}

std::vector<std::string> enforce_audio_retention(AppState& state) {
  bool delete_after_transcript;
  std::uint32_t retention_count;
  {
    auto settings = state.settings.lock();
    delete_after_transcript = settings->delete_audio_after_transcript;
    retention_count = settings->audio_retention_count;
  }
  // A count of 0 means no limit, not that nothing is kept.
  if (!delete_after_transcript && retention_count == 0) return {};
  auto store = state.meeting_store.lock();
  // Deleting after transcription overrides the count: with 0 kept, every meeting is a candidate,
  // subject to the filters in prune_meeting_audio.
  return prune_meeting_audio(*store, delete_after_transcript ? 0 : retention_count);
}

std::uint64_t audio_retention_worker(AppState& state) { return enforce_audio_retention(state).size(); }

}  // namespace qv
