#pragma once
// Hands things to the desktop: addresses to their default handler, folders to the file manager,
// programs started on their own. Nothing goes through a command line and nothing is waited for.
#include <filesystem>
#include <string>
#include <vector>

#include "app/support/result.hpp"

namespace qv::shell {

// The default handler of the address's scheme (a browser for https:, the mail program for
// mailto:, the file manager for file:).
Status launch_default_for_uri(const std::string& uri);

// The file manager's org.freedesktop.FileManager1 interface when one is on the session bus (or
// can be started by it), else the default handler of the folder's file: address.
Status show_folder_in_file_manager(const std::filesystem::path& folder);

// Whether a name on the session bus has an owner or can be started by the bus.
bool session_bus_offers(const char* name);

// Whether GLib's reader of desktop entries (the one the desktop's session uses to start the
// entries of the autostart folders) loads the entry file and finds the program its Exec names.
Status check_desktop_entry(const std::filesystem::path& entry);

// Starts the first command line whose program is on PATH: true once started, false when none is.
Result<bool> start_first_installed_program(const std::vector<std::vector<std::string>>& command_lines);

}  // namespace qv::shell
