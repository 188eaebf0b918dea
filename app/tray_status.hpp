#pragma once
// What the tray shows, worked out from the state itself: "recording" while a recording runs,
// "transcribing" while a stop worker's own processing runs or waits for the slot, idle
// otherwise. A processing run started by a retry or an import leaves it idle.
#include "app/shell_port.hpp"

namespace qv {

struct AppState;

TrayState current_tray_state(AppState& state);

// Sets the tray to current_tray_state. Reading and setting happen under one lock, so of two
// workers that change the state at once the later reading is the one that stays. Never call it
// with meeting_store or finalizing_slot held.
void refresh_tray_state(AppState& state, ShellPort& shell);

}  // namespace qv
