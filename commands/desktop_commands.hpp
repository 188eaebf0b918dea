#pragma once
// The commands that connect the page to the desktop around it: open_url, open_meeting_folder,
// open_recording_folder, open_privacy_settings, check_permissions and log_ui_diagnostic.
// Whatever leaves the program goes to the desktop as one argument, never through a command
// line, and the program never waits for what it started.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "app/shell_port.hpp"
#include "app/support/json.hpp"
#include "app/support/result.hpp"
#include "commands/dispatcher.hpp"

namespace qv::commands {

// The support address of problem reports (the page's report links use the same one).
inline constexpr const char* kSupportEmail = "support@quorvane.app";

inline constexpr const char* kOnlyHttpsOrSupport = "Only https URLs and the Quorvane support email are allowed";
inline constexpr const char* kFolderGone = "The folder does not exist anymore";
inline constexpr const char* kUnknownPrivacyPane = "Unknown privacy pane";
inline constexpr const char* kNoSoundSettings =
    "No sound settings program is installed (GNOME Settings, PulseAudio Volume Control or KDE System Settings)";

// Accepted: "mailto:" + the support address + "?" with no line break anywhere, or anything that
// begins with "https://".
bool is_allowed_url(std::string_view url);
Status open_url(ShellPort& shell, const std::string& url);
// Shows an existing folder in the file manager.
Status open_folder_in_explorer(ShellPort& shell, const std::filesystem::path& folder);
// The folder that holds the given file of a meeting.
Status open_meeting_folder(ShellPort& shell, const std::string& path);
// `recording_directory` when set, else `meetings` in the data folder.
Status open_recording_folder(ShellPort& shell, AppState& state);

// The sound-settings programs that can show a pane ("microphone", "system_audio"), in order of
// preference; none for an unknown pane.
std::vector<std::vector<std::string>> privacy_pane_programs(std::string_view pane);
Status open_privacy_settings(ShellPort& shell, const std::string& pane);

// The permission record; constant on this desktop (the microphone is governed by the sound
// server and the desktop's own privacy settings).
json::Json check_permissions();

// Writes "UI diagnostic: ..." for a known kind; unknown kinds write nothing.
void write_ui_diagnostic(const std::string& kind, const std::string& panel, std::uint32_t visible_panels,
                         std::uint32_t line);

void register_desktop_commands(CommandTable& table);

}  // namespace qv::commands
