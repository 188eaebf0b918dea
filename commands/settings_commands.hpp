#pragma once
// get_settings and update_settings.
#include "app/app_state.hpp"
#include "app/shell_port.hpp"
#include "app/support/json.hpp"
#include "commands/dispatcher.hpp"

namespace qv::commands {

Result<json::Json> get_settings(AppState& state);
// Merges `updates` into the settings in force, refuses the retired features, prepares a new
// recordings folder, saves atomically, then tells the window and the page what changed.
Result<json::Json> update_settings(AppState& state, ShellPort& shell, const json::Json& updates);

void register_settings_commands(CommandTable& table);

}  // namespace qv::commands
