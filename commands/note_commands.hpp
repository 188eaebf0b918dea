#pragma once
// The notes the user saves with a meeting: the summary note (also the meeting's summary) and the
// other prompt notes, kept in the meeting's local_notes map by action id.
#include <string>

#include "app/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "storage/records.hpp"

namespace qv::commands {

// Stores the trimmed text as the summary_prompt note and as the meeting's summary.
Result<Meeting> save_meeting_summary(AppState& state, const std::string& meeting_id, const std::string& text);
// Stores the trimmed text under an accepted action id; other notes stay as they are.
Result<Meeting> save_meeting_note(AppState& state, const std::string& meeting_id, const std::string& action_id,
                                  const std::string& text);

void register_note_commands(CommandTable& table);

}  // namespace qv::commands
