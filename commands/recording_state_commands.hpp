#pragma once
#include <string>

#include "app/app_state.hpp"
#include "app/support/json.hpp"
#include "commands/dispatcher.hpp"

namespace qv::commands {

// Whether the recording slot holds a recording (waits for the meeting store).
Result<json::Json> is_meeting_recording(AppState& state);
// True when the running or the waiting processing run of the meeting was asked to stop; the
// two slots are locked one after the other, never together.
Result<json::Json> cancel_meeting_processing(AppState& state, const std::string& id);
Result<json::Json> cancel_meeting_note(AppState& state);

void register_recording_state_commands(CommandTable& table);

}  // namespace qv::commands
