#pragma once
// Freeing the transcription model when nothing needs it.
#include <string_view>

#include "app/app_state.hpp"
#include "app/shell_port.hpp"

namespace qv {

// Tries (never waits for) meeting_store, processing_slot and transcriber_slot in that order;
// when no recording is in progress, no meeting is being processed and a model is loaded, unloads
// it and sends "model-state-changed" {state: "unloaded", reason} to every web view. Otherwise
// does nothing.
void unload_model_if_idle(AppState& app, ShellPort& shell, std::string_view reason);

}  // namespace qv
