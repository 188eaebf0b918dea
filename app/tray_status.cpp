/*
 * Derives the tray state from the shared state, where a recording outranks a filled finalizing
 * slot, and hands it to the shell.
 */
#include "app/tray_status.hpp"

#include "app/app_state.hpp"

namespace qv {

TrayState current_tray_state(AppState& state) {
  if (state.meeting_store.lock()->recording) return TrayState::Recording;
  if (!state.finalizing_slot.lock()->empty()) return TrayState::Transcribing;
  return TrayState::Idle;
}

void refresh_tray_state(AppState& state, ShellPort& shell) {
  std::lock_guard lock(state.tray_update);
  shell.set_tray_state(current_tray_state(state));
}

}  // namespace qv
