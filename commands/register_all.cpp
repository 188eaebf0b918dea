// Every command group adds its commands here. A command is in the table only once its body
// exists; any other name is answered "Command {name} not found" by the shell.
#include "commands/absent_feature_commands.hpp"
#include "commands/desktop_commands.hpp"
#include "commands/dispatcher.hpp"
#include "commands/export_command.hpp"
#include "commands/job_commands.hpp"
#include "commands/launch_at_login.hpp"
#include "commands/library_commands.hpp"
#include "commands/model_commands.hpp"
#include "commands/note_commands.hpp"
#include "commands/recording_commands.hpp"
#include "commands/recording_state_commands.hpp"
#include "commands/settings_commands.hpp"
#include "commands/template_commands.hpp"

namespace qv::commands {

void register_all_commands(CommandTable& table) {
  register_recording_state_commands(table);
  register_settings_commands(table);
  register_library_commands(table);
  register_export_command(table);
  register_recording_commands(table);
  register_model_commands(table);
  register_absent_feature_commands(table);
  register_note_commands(table);
  register_template_commands(table);
  register_job_commands(table);
  register_launch_at_login_commands(table);
  register_desktop_commands(table);
}

}  // namespace qv::commands
