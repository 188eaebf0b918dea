#pragma once
// The meeting library and the transcript editor: list_meetings, get_meeting_transcript_segments,
// rename_meeting, rename_speaker, update_transcript_segment, replace_all_transcript_text,
// delete_meeting and get_meetings_storage_usage.
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/support/json.hpp"
#include "commands/dispatcher.hpp"
#include "storage/records.hpp"

namespace qv::commands {

json::Json segments_to_json(const std::vector<TranscriptSegment>& segments);

// Stores the resolved title, moves the folder to the new name and rewrites the text files.
Result<Meeting> rename_meeting(AppState& state, const std::string& id, const std::string& title);

// Replaces every occurrence of `search` (exact, case-sensitive, left to right, not overlapping)
// in the meeting's segments, all in one transaction.
Result<std::vector<TranscriptSegment>> replace_all_transcript_text(AppState& state, const std::string& meeting_id,
                                                                   const std::string& search,
                                                                   const std::string& replacement);
// `text` with every non-overlapping occurrence of `search` replaced, scanning left to right.
std::string replace_occurrences(const std::string& text, const std::string& search, const std::string& replacement);

// Removes the meeting's files from its own folder and then its row (with everything that
// references it). Refused while it is recorded or has background work.
Status delete_meeting(AppState& state, const std::string& id);

void register_library_commands(CommandTable& table);

}  // namespace qv::commands
