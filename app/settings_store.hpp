#pragma once
// The settings file: loading (with upgrade of earlier defaults, repair and normalisation),
// atomic saving, and the test of note action ids against the settings.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.hpp"
#include "app/support/file_ops.hpp"
#include "app/support/result.hpp"

namespace qv {

// settings.json in `quorvane` under the local data folder ("." as base when it is unknown).
std::filesystem::path settings_path();

// Never fails: a missing file is created from the defaults; a file that reads is upgraded and
// saved when that changed it; a file that does not read is repaired by laying its keys over the
// defaults, normalised and saved; a file that cannot be used is left untouched (Error record)
// and the defaults are used for this run.
Settings load_settings();
Settings load_settings_from(const std::filesystem::path& path, fileops::FileOps& ops = fileops::posix_file_ops());

// Keeps only the two supported model ids, sets the engine to "parakeet" and switches the retired
// features off. True when anything changed.
bool normalize_settings(Settings& settings);

// Replaces the earlier default prompts (S1, S2, A1, A2 and the line-split forms of S1 and A1)
// and shortcuts by the current ones and normalises. True when anything changed.
bool upgrade_settings_defaults(Settings& settings);

// The stored document's top-level keys laid over the defaults and read back.
Result<Settings> repair_settings(std::string_view text);

// The "line-split" form of an earlier default prompt: a line feed after each sentence.
std::string line_split_form(std::string_view text);

// Writes the pretty form atomically over `path` (temporary file in the same folder, fsync,
// rename). Changes nothing in memory. Errors: "The settings file has no parent directory",
// "Could not create the settings folder: …", "Could not save settings: …",
// "Could not replace the settings file: failed to persist temporary file: …".
Status save_settings(const Settings& settings, const std::filesystem::path& path,
                     fileops::FileOps& ops = fileops::posix_file_ops());

// True for "summary_prompt", "action_items_prompt", "custom_prompt" and the id of one of the
// user's prompts (exact, case-sensitive).
bool is_known_note_action(std::string_view action_id, const std::vector<CustomPrompt>& custom_prompts);

}  // namespace qv
