#include "storage/library_reads.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <set>
#include <system_error>

#include "app/support/json.hpp"
#include "app/support/log.hpp"
#include "storage/meeting_database.hpp"
#include "storage/meeting_list_json.hpp"
#include "storage/meeting_paths.hpp"
#include "storage/meeting_queries.hpp"
#include "storage/record_json.hpp"

namespace qv {

namespace fs = std::filesystem;

std::string serialize_storage_usage(const StorageUsage& usage) {
  json::Json j = json::Json::object();
  j["total_bytes"] = usage.total_bytes;
  j["meeting_count"] = usage.meeting_count;
  return json::to_compact(j);
}

namespace {

// A list that broke off on a damaged file makes the library one that is damaged: from now on the
// commands that refuse an unopenable library refuse this one with its text (the connection
// itself writes nothing more, see Database::damage_seen).
std::string list_failure(MeetingStore& store, const std::string& error) {
  if (!store.connection.damage_seen()) return error;
  if (!store.library_error) {
    store.library_error = damaged_library_text(store.connection.file_name(), error);
    log::error("quorvane::meeting", "{}", *store.library_error);
  }
  return *store.library_error;
}

}  // namespace

Result<std::string> list_meetings_json_worker(Guarded<MeetingStore>& meeting_store) {
  auto store = meeting_store.lock();
  if (store->library_error) return fail(*store->library_error);
  auto list = meetings_json(store->connection);
  if (!list) return fail(list_failure(*store, list.error()));
  return list;
}

Status list_meetings_batches_worker(Guarded<MeetingStore>& meeting_store, std::size_t batch_bytes,
                                   const std::function<void(std::string&&)>& batch) {
  auto store = meeting_store.lock();
  if (store->library_error) return fail(*store->library_error);
  auto walked = meetings_json_batches(store->connection, batch_bytes, batch);
  if (!walked) return fail(list_failure(*store, walked.error()));
  return {};
}

Result<std::optional<RecordingCheck>> recording_check_worker(Guarded<MeetingStore>& meeting_store,
                                                             const std::string& meeting_id) {
  auto store = meeting_store.lock();
  auto stmt = store->connection.prepare("SELECT receipt FROM recording_checks WHERE meeting_id = ?1");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, meeting_id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row || stmt->is_null(0)) return std::optional<RecordingCheck>{};
  auto receipt = stmt->text(0);
  auto check = parse_recording_check(receipt.value_or(""));
  if (!check) return fail(check.error());
  return std::optional<RecordingCheck>(std::move(*check));
}

Result<StorageUsage> storage_usage_worker(Guarded<MeetingStore>& meeting_store) {
  StorageUsage usage;
  std::set<fs::path> folders;  // path comparison is component by component
  {
    auto store = meeting_store.lock();
    if (store->library_error) return fail(*store->library_error);
    auto stmt = store->connection.prepare("SELECT microphone_path, system_audio_path, mixed_audio_path FROM meetings");
    if (!stmt) return fail("Could not read meeting storage paths: " + stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail("Could not read meeting storage paths: " + row.error());
      if (!*row) break;
      auto mic = stmt->strict_text(0), sys = stmt->strict_text(1);
      const int unreadable = !mic ? 0 : !sys ? 1 : (!stmt->is_null(2) && !stmt->strict_text(2)) ? 2 : -1;
      if (unreadable >= 0)
        return fail("Could not read meeting storage paths: " + column_type_error(*stmt, unreadable));
      Meeting paths;
      paths.microphone_path = std::move(*mic);
      paths.system_audio_path = std::move(*sys);
      paths.mixed_audio_path = stmt->strict_text(2);
      ++usage.meeting_count;
      if (auto folder = meeting_folder_from_paths(paths)) folders.insert(*folder);
    }
  }
  for (const auto& folder : folders) usage.total_bytes += folder_size(folder);
  return usage;
}

Result<std::vector<TranscriptSegment>> transcript_segments_worker(Guarded<MeetingStore>& meeting_store,
                                                                  const std::string& meeting_id) {
  auto store = meeting_store.lock();
  return load_transcript_segments(store->connection, meeting_id);
}

namespace {

// A ready meeting's folder as its track paths give it, read with the others in one pass; none
// when the paths cannot be read or give no folder (one kept only by retention).
struct ReadyFolder {
  std::string id;
  std::optional<fs::path> folder;
};

std::vector<ReadyFolder> ready_meeting_folders(Database& db) {
  std::vector<ReadyFolder> out;
  auto stmt = db.prepare(
      "SELECT id, microphone_path, system_audio_path, mixed_audio_path FROM meetings WHERE status = 'ready' "
      "ORDER BY started_at DESC");
  if (!stmt) return out;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    auto id = stmt->strict_text(0);
    if (!id) continue;
    ReadyFolder ready{*id, std::nullopt};
    auto mic = stmt->strict_text(1), system = stmt->strict_text(2), mixed = stmt->strict_text(3);
    if (mic && system && (mixed || stmt->is_null(3))) {
      Meeting paths;
      paths.microphone_path = std::move(*mic);
      paths.system_audio_path = std::move(*system);
      paths.mixed_audio_path = std::move(mixed);
      ready.folder = meeting_folder_from_paths(paths);
    }
    out.push_back(std::move(ready));
  }
  return out;
}

// False only when the folder plainly needs nothing: it exists, is not named by the id, and holds
// its transcript file. A meeting without a folder from its paths is left to the full check, and so
// is one whose folder is gone (a move of it may have been cut short before its paths were saved).
bool may_need_work(const ReadyFolder& ready) {
  if (!ready.folder) return true;
  std::error_code ec;
  if (!fs::is_directory(*ready.folder, ec)) {
    struct stat st {};
    return ::lstat(ready.folder->c_str(), &st) != 0 && errno == ENOENT;
  }
  if (fs::path(ready.folder->native()).filename().native() == ready.id) return true;
  struct stat st {};
  return ::stat((*ready.folder / "transcript.txt").c_str(), &st) != 0;
}

}  // namespace

void sync_meeting_folders(Guarded<MeetingStore>& meeting_store, const FolderSyncSteps& steps) {
  // The folders of every ready meeting are read in one short hold of the lock and looked at on
  // disk without it; only a meeting that may need work is then gone through, each under a short
  // hold of its own. A large library therefore never keeps the page's own calls waiting on a
  // lock taken and retaken thousands of times.
  std::vector<ReadyFolder> ready = ready_meeting_folders(meeting_store.lock()->connection);
  for (const auto& candidate : ready) {
    if (!may_need_work(candidate)) continue;
    const std::string& id = candidate.id;
    auto store = meeting_store.lock();
    Database& db = store->connection;
    auto meeting = get_meeting(db, id);
    if (!meeting || meeting->status != "ready") continue;
    auto folder = retained_meeting_folder(db, *meeting);
    if (!folder) continue;
    std::error_code ec;
    if (!fs::is_directory(*folder, ec)) {
      // The rename step finds a folder whose move was cut short.
      if (steps.rename_meeting_folder) steps.rename_meeting_folder(*store, id);
      continue;
    }
    const fs::path name = fs::path(folder->native()).filename();
    if (name.native() == id && steps.rename_meeting_folder) steps.rename_meeting_folder(*store, id);

    meeting = get_meeting(db, id);
    if (!meeting) continue;
    folder = retained_meeting_folder(db, *meeting);
    if (!folder) continue;
    struct stat st {};
    const bool has_transcript = ::stat((*folder / "transcript.txt").c_str(), &st) == 0;
    if (!has_transcript && steps.write_meeting_files) steps.write_meeting_files(*store, id);
  }
}

}  // namespace qv
