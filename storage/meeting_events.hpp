#pragma once
// The event that tells every web view a meeting's state changed.
#include "app/shell_port.hpp"
#include "app/support/result.hpp"
#include "storage/records.hpp"

namespace qv {

inline constexpr const char* kMeetingStateChangedEvent = "meeting-state-changed";

// Sends "meeting-state-changed" to all web views with the meeting's compact JSON form. A failure
// is returned; callers may ignore it (a lost event never stops a recording or a processing run).
Status emit_meeting_state_changed(ShellPort& shell, const Meeting& meeting);

}  // namespace qv
