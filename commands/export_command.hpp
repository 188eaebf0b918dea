#pragma once
// export_meeting: one meeting written to a file the user chose, as a document, captions, the
// JSON archive or a copy of one audio track.
#include <filesystem>
#include <string>

#include "app/app_state.hpp"
#include "commands/dispatcher.hpp"

namespace qv::commands {

Status export_meeting(AppState& state, const std::string& id, const std::string& format,
                      const std::filesystem::path& destination);

void register_export_command(CommandTable& table);

}  // namespace qv::commands
