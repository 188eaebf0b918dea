// Commands that read or set shared recording and processing flags without other work:
// is_meeting_recording, cancel_meeting_processing, cancel_meeting_note.
#include "commands/recording_state_commands.hpp"

#include "commands/args.hpp"
#include "processing/stop_retry_workers.hpp"

namespace qv::commands {

// Waits for the store lock, unlike `meeting_audio_levels`, so it always gives a definite yes or
// no, even if that takes a moment while the store is busy.
Result<json::Json> is_meeting_recording(AppState& state) {
  auto store = state.meeting_store.lock();
  return json::Json(store->recording != nullptr);
}

// Passes on the answer of `cancel_processing_for_meeting` as the command's value.
Result<json::Json> cancel_meeting_processing(AppState& state, const std::string& id) {
  return json::Json(cancel_processing_for_meeting(state, id));
}

// Only raises a shared flag and returns at once, so success means the request was recorded, not
// that the note has stopped. It takes no meeting id, because there is one flag for the whole app
// state.
Result<json::Json> cancel_meeting_note(AppState& state) {
  state.note_generation_cancel->store(true);
  return json::Json(nullptr);
}

void register_recording_state_commands(CommandTable& table) {
  table.add({"is_meeting_recording", CommandMode::Inline,
             [](const InvokeCall&, const CommandContext& c) { return is_meeting_recording(*c.state); }});
  table.add({"cancel_meeting_processing", CommandMode::Inline,
             [](const InvokeCall& call, const CommandContext& c) -> Result<json::Json> {
               auto id = arg_string(call, "id");
               if (!id) return fail(id.error());
               return cancel_meeting_processing(*c.state, *id);
             }});
  table.add({"cancel_meeting_note", CommandMode::Inline,
             [](const InvokeCall&, const CommandContext& c) { return cancel_meeting_note(*c.state); }});
}

}  // namespace qv::commands
