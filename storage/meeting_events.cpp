/*
 * Serialises the meeting and returns the shell's own result to the caller.
 */
#include "storage/meeting_events.hpp"

#include "storage/record_json.hpp"

namespace qv {

Status emit_meeting_state_changed(ShellPort& shell, const Meeting& meeting) {
  return shell.emit_all(kMeetingStateChangedEvent, serialize_meeting(meeting));
}

}  // namespace qv
