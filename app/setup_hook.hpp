#pragma once
// The set-up hook: finishes the start once the shell has built the window and before its event
// loop runs: marks jobs left running as interrupted, opens the recordings folders for playback,
// applies the taskbar setting, builds the tray, shows the window and starts the background work.
#include <functional>

#include "app/app_state.hpp"
#include "app/shell_port.hpp"
#include "app/support/result.hpp"

namespace qv {

// The background work started at the end of the hook. Each may be empty (then it is skipped).
struct SetupBackgroundWork {
  // Runs on the blocking pool.
  std::function<void(AppState&, ShellPort&)> sync_meeting_folders;
  // Asynchronous tasks of the update checker.
  std::function<void(ShellPort&)> startup_update_check;
  std::function<void(ShellPort&)> update_check_loop;
  std::function<bool()> is_packaged_install;
  // Runs on a thread of its own for the life of the process.
  std::function<void(AppState&, ShellPort&)> model_idle_watcher;
};

// The work of the running program.
SetupBackgroundWork default_background_work();

Status setup_app(ShellPort& shell, AppState& state, const SetupBackgroundWork& work);
Status setup_app(ShellPort& shell, AppState& state);

}  // namespace qv
