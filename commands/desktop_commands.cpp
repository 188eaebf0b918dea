/*
 * Carries out the page's requests to open links, folders and sound settings, and answers or logs
 * small facts about the interface. The registered handlers read their arguments, call a function
 * above them and turn its status into null or an error. Checks come before the shell is asked, so
 * a refused link, folder or pane never reaches it. Both folder commands end in
 * open_folder_in_explorer(), which makes the final test that the folder exists.
 */
#include "commands/desktop_commands.hpp"

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "app/data_folders.hpp"
#include "app/support/log.hpp"
#include "commands/args.hpp"

namespace qv::commands {

namespace fs = std::filesystem;

namespace {

// Diagnostic words are compared exactly, case included. A new kind must be added here or its
// reports are dropped; a new panel left out is logged as "unknown".
constexpr std::array<std::string_view, 5> kDiagnosticKinds = {"error", "settings_resumed", "settings_invalid",
                                                              "settings_selected", "unhandled_rejection"};
constexpr std::array<std::string_view, 5> kDiagnosticPanels = {"general", "about", "intelligence", "integrations",
                                                                "recording"};

template <size_t N>
bool is_one_of(const std::array<std::string_view, N>& list, std::string_view value) {
  for (auto member : list) {
    if (member == value) return true;
  }
  return false;
}

// For commands with nothing to return: success is answered with JSON null.
Result<json::Json> null_or_error(const Status& status) {
  if (!status) return fail(status.error());
  return json::Json(nullptr);
}

}  // namespace

bool is_allowed_url(std::string_view url) {
  // The "?" is part of the required prefix, so the bare address is refused, and so is a longer
  // address that merely begins the same way. Both prefixes are case-sensitive.
  const std::string support = std::string("mailto:") + kSupportEmail + "?";
  if (url.starts_with(support) && url.find_first_of("\r\n") == std::string_view::npos) return true;
  return url.starts_with("https://");
}

Status open_url(ShellPort& shell, const std::string& url) {
  if (!is_allowed_url(url)) return fail(kOnlyHttpsOrSupport);
  return shell.open_uri(url);
}

Status open_folder_in_explorer(ShellPort& shell, const fs::path& folder) {
  // With an error code, a failed lookup is reported through ec instead of an exception, and a
  // folder that cannot be examined gets the same answer as one that is gone.
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(fs::status(folder, ec)) || ec) return fail(kFolderGone);
  // The desktop's own words (no file manager, no handler) say little: name what failed and where
  // the folder is, so the user can go there another way.
  auto shown = shell.show_folder(folder);
  if (!shown) return fail(fmt::format("Could not open a file manager at {}: {}", folder.string(), shown.error()));
  return ok();
}

Status open_meeting_folder(ShellPort& shell, const std::string& path) {
  fs::path file(path);
  // Taken from the path text alone, so the file itself may be missing as long as its folder
  // exists. "/a/b.wav" gives "/a"; a bare "b.wav" gives an empty folder; "/" gives "/" again,
  // which is why the test below also asks for a relative part.
  fs::path folder = file.parent_path();
  // The root has no folder above it.
  if (folder.empty() || !file.has_relative_path()) return fail(kFolderGone);
  return open_folder_in_explorer(shell, folder);
}

Status open_recording_folder(ShellPort& shell, AppState& state) {
  fs::path folder;
  {
    // The inner block ends the hold on the settings before the shell is called; the folder is
    // copied out for use afterwards.
    auto settings = state.settings.lock();
    if (settings->recording_directory && !settings->recording_directory->empty()) {
      folder = *settings->recording_directory;
    }
  }
  // An unset and an empty setting both lead here. The folder is not created, so it is refused as
  // gone if it does not exist yet.
  if (folder.empty()) folder = app_data_dir() / "meetings";
  return open_folder_in_explorer(shell, folder);
}

// Each inner list is one program followed by its arguments, kept apart so that no command line has
// to be put together.
std::vector<std::vector<std::string>> privacy_pane_programs(std::string_view pane) {
  if (pane == "microphone") {
    return {{"gnome-control-center", "microphone"}, {"pavucontrol", "--tab=4"}, {"systemsettings", "kcm_pulseaudio"}};
  }
  if (pane == "system_audio") {
    return {{"gnome-control-center", "sound"}, {"pavucontrol", "--tab=3"}, {"systemsettings", "kcm_pulseaudio"}};
  }
  return {};
}

Status open_privacy_settings(ShellPort& shell, const std::string& pane) {
  auto programs = privacy_pane_programs(pane);
  if (programs.empty()) return fail(kUnknownPrivacyPane);
  // Three failures are told apart: an unknown pane has no programs, an error means the start went
  // wrong, and a false value means that none of the programs was found.
  auto started = shell.start_first_installed(programs);
  if (!started) return fail(started.error());
  if (!*started) return fail(kNoSoundSettings);
  return ok();
}

json::Json check_permissions() {
  json::Json status = json::Json::object();
  status["microphone"] = "managed_by_system";
  status["system_audio"] = "granted";
  status["accessibility"] = "granted";
  return status;
}

void write_ui_diagnostic(const std::string& kind, const std::string& panel, std::uint32_t visible_panels,
                         std::uint32_t line) {
  if (!is_one_of(kDiagnosticKinds, kind)) return;
  std::string_view shown = is_one_of(kDiagnosticPanels, panel) ? std::string_view(panel) : "unknown";
  log::info("quorvane", "UI diagnostic: kind={}, panel={}, visible_panels={}, line={}", kind, shown, visible_panels,
            line);
}

// The handlers capture nothing and take the shell and the state from the context of each call.
void register_desktop_commands(CommandTable& table) {
  table.add({"open_url", CommandMode::Inline, [](const InvokeCall& call, const CommandContext& c) -> Result<json::Json> {
               auto url = arg_string(call, "url");
               if (!url) return fail(url.error());
               return null_or_error(open_url(*c.shell, *url));
             }});
  table.add({"open_meeting_folder", CommandMode::Inline,
             [](const InvokeCall& call, const CommandContext& c) -> Result<json::Json> {
               auto path = arg_string(call, "path");
               if (!path) return fail(path.error());
               return null_or_error(open_meeting_folder(*c.shell, *path));
             }});
  table.add({"open_recording_folder", CommandMode::Inline,
             [](const InvokeCall&, const CommandContext& c) -> Result<json::Json> {
               return null_or_error(open_recording_folder(*c.shell, *c.state));
             }});
  table.add({"open_privacy_settings", CommandMode::Task,
             [](const InvokeCall& call, const CommandContext& c) -> Result<json::Json> {
               auto pane = arg_string(call, "pane");
               if (!pane) return fail(pane.error());
               return null_or_error(open_privacy_settings(*c.shell, *pane));
             }});
  table.add({"check_permissions", CommandMode::Inline,
             [](const InvokeCall&, const CommandContext&) -> Result<json::Json> { return check_permissions(); }});
  // All four arguments are required, and the first bad one in this order is reported. An unknown
  // kind is no error for the page: nothing is logged and the answer is still null.
  table.add({"log_ui_diagnostic", CommandMode::Inline,
             [](const InvokeCall& call, const CommandContext&) -> Result<json::Json> {
               auto kind = arg_string(call, "kind");
               if (!kind) return fail(kind.error());
               auto panel = arg_string(call, "panel");
               if (!panel) return fail(panel.error());
               auto visible = arg_u32(call, "visiblePanels");
               if (!visible) return fail(visible.error());
               auto line = arg_u32(call, "line");
               if (!line) return fail(line.error());
               write_ui_diagnostic(*kind, *panel, *visible, *line);
               return json::Json(nullptr);
             }});
}

}  // namespace qv::commands
