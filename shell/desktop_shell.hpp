#pragma once
// The desktop shell as start-up sees it. Light header: no GTK or WebKit types.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "app/setup_hook.hpp"
#include "app/shell_port.hpp"
#include "app/support/result.hpp"
#include "shell/app_config.hpp"
#include "commands/dispatcher.hpp"

namespace qv::shell {

struct AppDescription {
  std::shared_ptr<AppState> state;
  // When `state` is empty: gives the shared state once start-up has prepared it (waiting for
  // that). The shell asks after it has built the window and started loading the page, and before
  // the set-up hook and the event loop. An error ends start-up with exit code 101 and the text on
  // standard error.
  std::function<Result<std::shared_ptr<AppState>>()> await_state;
  AppContext context;
  // The set-up hook: runs once on the main thread while the application is built, before the
  // event loop; a failure ends start-up with "Error while building Quorvane" and the cause.
  std::function<Status(ShellPort&, AppState&)> setup = [](ShellPort& shell, AppState& state) {
    return setup_app(shell, state);
  };
  // The command dispatcher: false for a name it does not handle (the shell then answers
  // "Command {name} not found").
  std::function<bool(commands::InvokeCall, const commands::CommandContext&)> invoke =
      [](commands::InvokeCall call, const commands::CommandContext& context) {
        return commands::invoke_handler(std::move(call), context);
      };
  // Started with --automation: a WebDriver session may drive the main window.
  bool automation = false;
};

// Builds the application (window `main`, tray, command bridge, single instance) and runs the
// event loop on the calling thread; returns the loop's exit code. A second launch hands over
// to the running instance, which restores its window, and returns 0.
int run(AppDescription description);

// Start-up calls this before it reads any file: when the program already runs for this user,
// the running instance is asked to show its window and this returns true; the caller then ends
// with exit code 0 without touching the settings or the database that instance owns (its
// crash recovery would otherwise take the running recording for an interrupted one).
bool hand_over_to_running_instance();

// The file dialogs are the desktop portal's where one runs: sets GTK_USE_PORTAL for GTK, which
// reads it once, at its start. Done once; start-up calls it before it starts other threads, so
// that the environment is not changed while they read it.
void choose_file_dialogs();

// The installed web-view runtime's version, or none when there is none.
std::optional<std::string> webview_runtime_version();

// A modal error box (standard error when there is no display).
void show_error_box(const std::string& caption, const std::string& text);

// Opens a web address or a folder with the desktop's default handler (argument vector, no
// shell). Failures are ignored.
void open_with_default_handler(const std::string& uri);

}  // namespace qv::shell
