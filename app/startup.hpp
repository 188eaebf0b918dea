#pragma once
// The program's start: checks the web-view runtime, loads the settings, prepares the models
// folder, opens the meeting database, assembles the shared state and hands it to the desktop
// shell, whose event loop then runs for the rest of the process.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/cancel_registry.hpp"
#include "app/support/result.hpp"
#include "app/webview_check.hpp"
#include "transcription/transcriber.hpp"

namespace qv {

inline constexpr const char* kWebviewMissingCaption = "Quorvane cannot start";
inline constexpr const char* kWebviewMissingText =
    "Quorvane needs the Microsoft Edge WebView2 runtime, which is not installed on this PC.\n\n"
    "The download page will open now \u2014 install the Evergreen Runtime, then start Quorvane again.";
// The runtime's download page (a build setting).
std::string_view webview_download_url();

// Start-up steps 2 to 10: settings, models folder, configured model, the shared objects, the
// meeting database (legacy move, schema, recovery), the assembled state and the clean-up of
// unpacking folders. The error is the one fatal case: not even the stand-by database opened.
Result<std::shared_ptr<AppState>> prepare_app_state();

// Runs the program; the result is the process's exit code: 1 without the web-view runtime, 101
// after a fatal start-up failure, else the event loop's code. Understands `--automation`.
int application_main(int argc, char** argv);

// The platform calls of the start that happen before the shell runs.
struct StartupPlatform {
  WebviewProbeReader read_webview_version;
  std::function<void(const std::string& caption, const std::string& text)> show_error_box;
  std::function<void(const std::string& url)> open_url;
  // True when another instance runs and was asked to show its window: this process then ends
  // at once, before it touches the settings or the meeting database (recovery would otherwise
  // take the running recording for an interrupted one).
  std::function<bool()> hand_over_to_running_instance;
};
StartupPlatform default_startup_platform();
int application_main(int argc, char** argv, const StartupPlatform& platform);

// Moonshine when `engine_type` lower-cased is "moonshine", else Parakeet.
EngineKind engine_kind_for(std::string_view engine_type);

// Removes the folders "<id>.extracting" (the ending possibly repeated) that unpacking left in the
// models folder, unless a download of <id> is registered. Links are never followed: a link with
// such a name is left alone.
void clean_orphaned_extractions(const std::filesystem::path& models_folder, const CancelRegistry& registry);

// Sends log records (Info and above) to standard output and to <log folder>/quorvane.log.
void install_log_sink();

}  // namespace qv
