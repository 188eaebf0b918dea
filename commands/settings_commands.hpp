#pragma once
// The settings commands, model selection, the microphone list, per-meeting preferences and
// the distribution channel.
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "app/shell_port.hpp"
#include "app/support/json.hpp"
#include "commands/dispatcher.hpp"

namespace qv::commands {

Result<json::Json> get_settings(AppState& state);
// Merges `updates` into the settings in force, refuses the retired features, prepares a new
// recordings folder, saves atomically, then tells the window and the page what changed.
Result<json::Json> update_settings(AppState& state, ShellPort& shell, const json::Json& updates);

// Accepts only the two Parakeet models (and no other engine), then selects the model through the
// transcriber's own worker.
Status set_model(AppState& state, ShellPort& shell, const std::string& model,
                 const std::optional<std::string>& engine_type);
// The microphones of the audio server, the default one flagged; empty when none can be listed.
json::Json get_audio_inputs();

void register_settings_commands(CommandTable& table);

}  // namespace qv::commands
