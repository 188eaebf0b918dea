#pragma once
// The user's folders on Linux: local application data ($XDG_DATA_HOME, ~/.local/share),
// roaming application data ($XDG_CONFIG_HOME, ~/.config), the state folder for logs
// ($XDG_STATE_HOME, ~/.local/state) and the program's own folder. A folder that cannot be
// found (no usable variable and no HOME) is none.
#include <filesystem>
#include <optional>

namespace qv::xdg {

std::optional<std::filesystem::path> local_data_home();
std::optional<std::filesystem::path> roaming_data_home();
std::optional<std::filesystem::path> state_home();
// The folder of the running program (/proc/self/exe).
std::filesystem::path program_dir();
// The log folder: <state>/quorvane/logs (or ./quorvane/logs).
std::filesystem::path log_dir();

}  // namespace qv::xdg
