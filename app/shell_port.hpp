#pragma once
// What the core asks of the desktop shell: the "application handle". The GTK shell implements
// it; tests use a recording fake. The core never sees GTK or WebKit.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/support/result.hpp"

namespace qv {

enum class TrayState { Idle = 0, Recording = 1, Transcribing = 2 };

class ShellPort {
 public:
  virtual ~ShellPort() = default;

  // Sends an event with a JSON payload to every web view. Callable from any thread.
  virtual Status emit_all(std::string_view event, std::string payload_json) = 0;
  // Sends an event to the window `main` only; fails when that window does not exist.
  virtual Status emit_main(std::string_view event, std::string payload_json) = 0;
  virtual void set_tray_state(TrayState state) = 0;
  // Widens the asset protocol's scope to a folder (and everything below it when recursive).
  virtual Status allow_asset_directory(const std::filesystem::path& folder, bool recursive) = 0;
  virtual void restore_main_window() = 0;
  virtual Status set_main_window_skip_taskbar(bool hide) = 0;
  // Ends the event loop; the process exits with `code`.
  virtual void exit(int code) = 0;
  // Builds the tray icon with its menu (once, by the set-up hook); an error ends start-up.
  virtual Status build_main_tray() { return ok(); }

  // The desktop around the window. Each hands its one argument to the desktop (never through a
  // command line) and returns once it has started, without waiting for the program it opened;
  // an error is the system's own text.
  // An address (https: or mailto:) in the user's browser or mail program.
  virtual Status open_uri(const std::string& uri) { return fail("Opening addresses is not available here"); }
  // A folder in the desktop's file manager.
  virtual Status show_folder(const std::filesystem::path& folder) {
    return fail("Opening folders is not available here");
  }
  // Starts the first of these command lines whose program is installed (looked up on PATH)
  // with its arguments: true once started, false when none is installed, an error when it
  // cannot start.
  virtual Result<bool> start_first_installed(const std::vector<std::vector<std::string>>& command_lines) {
    return false;
  }
  // Whether the desktop's own reader of start-up entries loads the entry file at this path and
  // finds the program it starts; the error says why not.
  virtual Status check_autostart_entry(const std::filesystem::path& entry) {
    return fail("Start-up entries cannot be checked here");
  }
};

}  // namespace qv
