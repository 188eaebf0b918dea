#pragma once
// The desktop shell as start-up sees it. Light header: no GTK or WebKit types.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "app/shell_port.hpp"
#include "app/support/result.hpp"

namespace qv::shell {

struct AppDescription {
  std::shared_ptr<AppState> state;
  // The set-up hook: runs once on the main thread while the application is built, before the
  // event loop; a failure ends start-up with "Error while building Quorvane" and the cause.
  std::function<Status(ShellPort&, AppState&)> setup;
  // Started with --automation: a WebDriver session may drive the main window.
  bool automation = false;
};

// Builds the application (window `main`, tray, command bridge, single instance) and runs the
// event loop on the calling thread; returns the loop's exit code.
int run(AppDescription description);

// The installed web-view runtime's version, or none when there is none.
std::optional<std::string> webview_runtime_version();

// A modal error box (standard error when there is no display).
void show_error_box(const std::string& caption, const std::string& text);

// Opens a web address or a folder with the desktop's default handler (argument vector, no
// shell). Failures are ignored.
void open_with_default_handler(const std::string& uri);

}  // namespace qv::shell
