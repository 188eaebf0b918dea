#pragma once
// Launch at login: enable_autostart, disable_autostart and is_autostart_enabled.
//
// The desktop starts, at login, the programs of the autostart entries (freedesktop autostart):
// files named quorvane.desktop in $XDG_CONFIG_HOME/autostart (the user's own, which wins) and in
// each $XDG_CONFIG_DIRS/autostart (installed for everyone).
// - A program installed from a system package has its entry installed by the package (the
//   "startup task"); the program only switches it on or off for the user, through a user entry
//   of the same name. An entry switched off by the user in the desktop's start-up settings is
//   never switched back on.
// - Any other installation keeps its own user entry, whose command line starts the program with
//   no arguments; an entry present but switched off (Hidden=true or
//   X-GNOME-Autostart-enabled=false), or one the desktop cannot load, counts as not enabled, and
//   enabling writes it anew. What is written is read back as the desktop reads it: a program
//   path that the desktop cannot start from an entry is refused.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/support/result.hpp"
#include "commands/dispatcher.hpp"

namespace qv::commands {

inline constexpr const char* kStartupTaskId = "QuorvaneStartupTask";
inline constexpr const char* kAutostartFileName = "quorvane.desktop";

// Where the entries live and what is installed; decided anew at every call.
struct LaunchAtLoginPlaces {
  std::filesystem::path user_autostart;                  // $XDG_CONFIG_HOME/autostart
  std::vector<std::filesystem::path> system_autostart;   // $XDG_CONFIG_DIRS/*/autostart, in order
  // The running program as the system names it (the target of /proc/self/exe, which ends in
  // " (deleted)" once the file was replaced or removed).
  std::filesystem::path executable;
  bool packaged = false;                                 // installed from a system package
  // Whether the desktop loads the entry file and finds the program it starts (the shell's
  // check_autostart_entry); none: not checked.
  std::function<Status(const std::filesystem::path&)> desktop_loads;
};
// `shell` may be null: the entries are then not read back through the desktop.
LaunchAtLoginPlaces current_launch_at_login_places(ShellPort* shell);

// The program file to start at login: `executable` itself, or, when the running file was
// replaced (" (deleted)"), the program now installed at its path; an error when there is none.
Result<std::filesystem::path> installed_program(const std::filesystem::path& executable);

// The text of `enable_autostart` when the user switched the entry off in the desktop's settings.
inline constexpr const char* kSwitchedOffByUserText =
    "Launch at login was turned off in your system's startup applications settings. Re-enable it there.";

// The states of the package's entry, numbered as the system numbers startup tasks.
enum class StartupTaskState { Disabled = 0, DisabledByUser = 1, Enabled = 2, DisabledByPolicy = 3, EnabledByPolicy = 4 };

Status enable_autostart(const LaunchAtLoginPlaces& places);
Status disable_autostart(const LaunchAtLoginPlaces& places);
Result<bool> is_autostart_enabled(const LaunchAtLoginPlaces& places);

// The state of the package's entry for this user, or the lookup's error text.
Result<StartupTaskState> startup_task_state(const LaunchAtLoginPlaces& places);

// A program path as one argument of a desktop entry's Exec key: quoted, with the characters the
// quoting rules reserve escaped, then written as a desktop entry string value ("%" doubled).
std::string desktop_exec_argument(std::string_view path);

void register_launch_at_login_commands(CommandTable& table);

}  // namespace qv::commands
