#pragma once
// The summary template commands: list, save, delete, and the exchange of a template's prompt
// with a plain UTF-8 text file.
#include <filesystem>
#include <string>

#include "app/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "storage/records.hpp"

namespace qv::commands {

// Largest template file an import reads.
inline constexpr std::size_t kMaxTemplateFileBytes = 1024 * 1024;

Status delete_summary_template(AppState& state, const std::string& id);
// A new template from a text file: the name from its first level-one heading, the description
// from the first plain line after it, the whole text as the prompt.
Result<SummaryTemplate> import_summary_template(AppState& state, const std::filesystem::path& path);
// Writes the template's prompt alone to a file the user chose, outside the program's own data.
Status export_summary_template(AppState& state, const std::string& id, const std::filesystem::path& path);

void register_template_commands(CommandTable& table);

}  // namespace qv::commands
