#pragma once
// The user's edits to a stored meeting: renaming or merging a speaker, correcting one transcript
// segment, and the meeting's preferences. Each takes the meeting_store lock for the whole edit.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/support/result.hpp"
#include "storage/records.hpp"

namespace qv {

// Rewrites a meeting's text files (transcript.txt, notes.md) after an edit; called with the
// meeting_store lock held. Problems are logged by the writer, never returned.
using MeetingFilesWriter = std::function<void(MeetingStore&, const std::string&)>;

Result<std::vector<TranscriptSegment>> rename_speaker_in_store(Guarded<MeetingStore>& meeting_store,
                                                               const std::string& meeting_id,
                                                               const std::string& current_name,
                                                               const std::string& new_name, bool merge,
                                                               const MeetingFilesWriter& write_files);

Result<std::vector<TranscriptSegment>> store_transcript_segment_edit(
    Guarded<MeetingStore>& meeting_store, const std::string& meeting_id, double start_seconds,
    const std::string& original_text, const std::string& new_text, const std::optional<std::string>& speaker,
    const MeetingFilesWriter& write_files);

Result<Meeting> store_meeting_preferences(Guarded<MeetingStore>& meeting_store, const std::string& meeting_id,
                                          const std::optional<std::string>& template_id,
                                          const std::optional<std::string>& transcription_model,
                                          const std::optional<std::string>& language);

// Segments of the meeting whose speaker equals `new_name` and differs from `current_name`, both
// compared without ASCII case. Runs inside the caller's transaction.
Result<std::int64_t> speaker_name_taken(Database& db, const std::string& meeting_id, const std::string& new_name,
                                        const std::string& current_name);

}  // namespace qv
