#pragma once
// The settings file: loading (with upgrade of earlier defaults, repair and normalisation),
// atomic saving, and the test of note action ids against the settings.
#include <filesystem>
#include <optional>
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
//
// A value that cannot be read (a wrong type, a number out of range, text that is not UTF-8) is
// replaced by its default alone; every other stored value is kept. Before such a file is written
// over, its bytes are kept beside it (kept_settings_copy_path) and `notice` is given the sentence
// that tells the user so.
Settings load_settings(std::optional<std::string>* notice = nullptr);
Settings load_settings_from(const std::filesystem::path& path, fileops::FileOps& ops = fileops::posix_file_ops(),
                            std::optional<std::string>* notice = nullptr);

// Where a settings file whose values could not all be read is kept: "settings.json.unreadable"
// beside it, then "settings.json.unreadable-2" up to "-9" for files with other content. A file
// that is already kept under one of these names is not kept again.
std::filesystem::path kept_settings_copy_path(const std::filesystem::path& path, int number);

// Keeps only the two supported model ids, sets the engine to "parakeet" and switches the retired
// features off. True when anything changed.
bool normalize_settings(Settings& settings);

// Replaces the earlier default prompts (S1, S2, A1, A2 and the line-split forms of S1 and A1)
// and shortcuts by the current ones and normalises. True when anything changed.
bool upgrade_settings_defaults(Settings& settings);

// The stored document's top-level keys laid over the defaults and read back. A settings key whose
// stored value cannot be read keeps its default and is named in `reset` (in the document's
// order); so is one whose text held bytes that are not UTF-8 when `replaced_invalid_utf8` says the
// text was made readable by replacing them (U+FFFD marks them).
struct RepairedSettings {
  Settings settings;
  std::vector<std::string> reset;
  bool was_object = true;
};
Result<RepairedSettings> repair_settings(std::string_view text, bool replaced_invalid_utf8 = false);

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
