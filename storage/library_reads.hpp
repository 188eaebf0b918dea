#pragma once
// The library's blocking reads (meeting list, recording check, storage usage, transcript
// segments) and the one-time start-up pass that renames id-named folders and writes missing text
// files. Each takes the meeting_store lock only around its database work.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/support/result.hpp"
#include "storage/records.hpp"

namespace qv {

struct StorageUsage {
  std::uint64_t total_bytes = 0;
  std::uint64_t meeting_count = 0;
};
std::string serialize_storage_usage(const StorageUsage& usage);

// library_error when the library could not be opened at start-up, else every meeting as the
// list command's JSON text (meetings_json).
Result<std::string> list_meetings_json_worker(Guarded<MeetingStore>& meeting_store);
// The same list in batches (meetings_json_batches), for an answer sent while it is written.
Status list_meetings_batches_worker(Guarded<MeetingStore>& meeting_store, std::size_t batch_bytes,
                                   const std::function<void(std::string&&)>& batch);
// The stored check, none when the meeting has none.
Result<std::optional<RecordingCheck>> recording_check_worker(Guarded<MeetingStore>& meeting_store,
                                                             const std::string& meeting_id);
Result<StorageUsage> storage_usage_worker(Guarded<MeetingStore>& meeting_store);
Result<std::vector<TranscriptSegment>> transcript_segments_worker(Guarded<MeetingStore>& meeting_store,
                                                                  const std::string& meeting_id);

// What the folder sync calls for one meeting, with the meeting_store lock held. Either may be
// empty (then that step is skipped).
struct FolderSyncSteps {
  std::function<void(MeetingStore&, const std::string&)> rename_meeting_folder;
  std::function<void(MeetingStore&, const std::string&)> write_meeting_files;
};

// For every ready meeting, newest first: renames a folder still named by the meeting's id and
// writes the text files when transcript.txt is missing. Reports nothing.
void sync_meeting_folders(Guarded<MeetingStore>& meeting_store, const FolderSyncSteps& steps);

}  // namespace qv
