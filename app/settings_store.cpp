/*
 * Loads, repairs, upgrades and saves the settings file. load_settings removes leftover temporary
 * files and hands over to load_settings_from, which tries a strict read followed by
 * upgrade_settings_defaults, then repair_settings, and last the plain defaults. Loading yields
 * settings whatever the file holds, and failed saves on the way are only logged. A file with
 * values about to be lost is copied aside before it is overwritten; one that cannot be parsed is
 * left as it is.
 */
#include "app/settings_store.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "app/settings_json.hpp"
#include "app/support/json.hpp"
#include "app/support/log.hpp"
#include "app/support/os_error.hpp"
#include "app/support/text.hpp"
#include "app/support/xdg.hpp"
#include "models/model_catalog.hpp"
#include "processing/note_prompts.hpp"

namespace qv {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "quorvane::settings";

// Earlier default prompts, recognised byte for byte by the upgrade.
constexpr std::string_view kEarlierSummaryS1 =
    "Summarize this meeting in the transcript's language. Return only 3-5 short Markdown bullets covering the purpose, key points, decisions, and unresolved issues. Omit empty categories and repeated details. Use only stated facts; do not add names, owners, or deadlines.";
constexpr std::string_view kEarlierSummaryS2 =
    "You will receive a meeting transcript. Create a concise, factual summary that helps someone understand the meeting without reading the full transcript.\n\nInclude:\n- A short overview of what the meeting was about\n- The key topics discussed\n- Decisions that were actually made\n- Important unresolved questions or follow-ups\n\nDo not invent facts, decisions, names, owners, or deadlines. Clearly say when something was not specified.";
constexpr std::string_view kEarlierActionItemsA1 =
    "Extract only explicit tasks or commitments from this meeting. Return only a Markdown checklist in the transcript's language, one short line per task: - [ ] Task — Owner — Due date. Use 'Unassigned' or 'No date' when missing. If there are no tasks, return: No action items. Do not include suggestions, discussion, headings, or extra commentary.";
constexpr std::string_view kEarlierActionItemsA2 =
    "You will receive a meeting transcript. Extract only concrete action items and commitments.\n\nFor every action item, provide:\n- Task\n- Owner\n- Due date\n- Relevant context\n\nReturn a clean Markdown checklist. If the owner or due date was not stated, write ‘Not specified’. Do not turn suggestions or general discussion into tasks, and do not invent details.";

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, as it would match at each position and the loop would
// not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// A path as the save's error texts show it: quoted, backslashes and quotes escaped.
std::string quoted_path(const fs::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Missing may lead to defaults being written; Unusable means something is there that must not be
// overwritten.
enum class ReadOutcome { Text, Missing, Unusable };

// The whole file as it is on disk.
ReadOutcome read_settings_bytes(const fs::path& path, std::string& text) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  // The status follows links, so a dangling link also counts as missing; defaults_for_missing_file
  // looks again at the name itself before writing.
  if (ec || !fs::exists(status)) return ReadOutcome::Missing;
  // Checked before opening, because opening a named pipe for reading would wait for a writer.
  if (!fs::is_regular_file(status)) return ReadOutcome::Unusable;
  std::ifstream in(path, std::ios::binary);
  if (!in) return ReadOutcome::Unusable;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return ReadOutcome::Unusable;
  return ReadOutcome::Text;
}

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// Keeps the file as found beside it, unless a kept copy already holds these bytes; the copy's
// path. None when no copy could be made (every name taken by other content, or the write failed).
std::optional<fs::path> keep_unreadable_copy(const fs::path& path, const std::string& bytes, fileops::FileOps& ops) {
  // Takes the first name that is free or already holds the same bytes. If .unreadable holds other
  // content and .unreadable-2 is free, the copy goes to the second. Reusing an identical copy
  // keeps repeated starts with the same file from using up the nine names.
  for (int number = 1; number <= 9; ++number) {
    const fs::path copy = kept_settings_copy_path(path, number);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(copy, ec))) {
      std::ifstream in(copy, std::ios::binary);
      std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Testing `in` keeps a copy that could not be opened, and so reads as empty, from passing as
      // a match.
      if (in && kept == bytes) return copy;
      continue;
    }
    if (auto written = fileops::write_atomically(copy, bytes, ops); !written) {
      log::error(kTarget, "Could not keep a copy of the settings file at {}: {}", copy.string(),
                 os_error_text(written.error().error_number));
      return std::nullopt;
    }
    log::warn(kTarget, "Kept the settings file as found at {}", copy.string());
    return copy;
  }
  log::error(kTarget, "Could not keep a copy of the settings file: nine earlier copies are kept beside it");
  return std::nullopt;
}

std::string reset_notice(const RepairedSettings& repaired, const fs::path& copy) {
  std::string names;
  for (const std::string& key : repaired.reset) names += (names.empty() ? "" : ", ") + key;
  std::string sentence = repaired.was_object
                             ? "Some settings could not be read and were reset to their defaults (" + names + ")."
                             : std::string("The settings file could not be read and every setting was reset to its default.");
  return sentence + " The file as it was is kept at " + text::utf8_lossy(copy.string()) + ".";
}

// For saves made while loading: the settings in memory serve this run even if the write fails.
void save_logging_failure(const Settings& settings, const fs::path& path, fileops::FileOps& ops) {
  if (auto saved = save_settings(settings, path, ops); !saved) log::error(kTarget, "{}", saved.error());
}

bool file_missing(const fs::path& path) {
  std::error_code ec;
  return !fs::exists(fs::symlink_status(path, ec));
}

// A second look at the name comes before the write: a dangling link, or a file that appeared since
// the first look, is left alone and the defaults serve from memory.
Settings defaults_for_missing_file(const fs::path& path, fileops::FileOps& ops) {
  Settings defaults = default_settings();
  if (file_missing(path)) save_logging_failure(defaults, path, ops);
  return defaults;
}

}  // namespace

fs::path settings_path() {
  return xdg::local_data_home().value_or(fs::path(".")) / "quorvane" / "settings.json";
}

// Turns each sentence break into a line break, then joins two places again, so the general split
// must come first. "One. Two. Three" becomes three lines, but "repeated details. Use only" in S1
// and "when missing. If there" in A1 each stay on one line.
std::string line_split_form(std::string_view text) {
  std::string out(text);
  replace_all(out, ". ", ".\n");
  replace_all(out, "repeated details.\nUse only", "repeated details. Use only");
  replace_all(out, "when missing.\nIf there", "when missing. If there");
  return out;
}

// Forces fields to known values, whatever the file says: a model id outside the catalog becomes
// the default, the engine becomes parakeet and four feature flags are turned off. The result tells
// the caller whether anything changed.
bool normalize_settings(Settings& s) {
  bool changed = false;
  if (!is_catalog_model_id(s.model)) {
    s.model = std::string(kDefaultModelId);
    changed = true;
  }
  if (s.engine_type != "parakeet") {
    s.engine_type = "parakeet";
    changed = true;
  }
  for (bool* flag : {&s.meeting_live_transcription_enabled, &s.speaker_detection_enabled,
                     &s.meeting_local_notes_enabled, &s.ai_meeting_titles_enabled}) {
    if (*flag) {
      *flag = false;
      changed = true;
    }
  }
  return changed;
}

// Replaces a prompt only when it equals one of the earlier texts byte for byte, so one edited by a
// single character is kept. The result is true when something changed, which makes
// load_settings_from write the file back.
bool upgrade_settings_defaults(Settings& s) {
  const NotePrompts& prompts = builtin_note_prompts();
  bool changed = false;
  if (s.meeting_summary_prompt == kEarlierSummaryS1 || s.meeting_summary_prompt == kEarlierSummaryS2 ||
      s.meeting_summary_prompt == line_split_form(kEarlierSummaryS1)) {
    s.meeting_summary_prompt = prompts.summary;
    changed = true;
  }
  if (s.meeting_action_items_prompt == kEarlierActionItemsA1 ||
      s.meeting_action_items_prompt == kEarlierActionItemsA2 ||
      s.meeting_action_items_prompt == line_split_form(kEarlierActionItemsA1)) {
    s.meeting_action_items_prompt = prompts.action_items;
    changed = true;
  }
  // Called in its own condition so that it runs even when changed is already true; `changed ||
  // normalize_settings(s)` would skip it.
  if (normalize_settings(s)) changed = true;
  if (s.record_shortcut == "CmdOrCtrl+Shift+R") {
    s.record_shortcut = std::string(kDefaultRecordShortcut);
    changed = true;
  }
  if (s.highlight_shortcut == "CmdOrCtrl+Shift+H") {
    s.highlight_shortcut = std::string(kDefaultHighlightShortcut);
    changed = true;
  }
  return changed;
}

// The suffix is appended to the file name: 1 gives settings.json.unreadable, 2 gives
// settings.json.unreadable-2.
fs::path kept_settings_copy_path(const fs::path& path, int number) {
  fs::path copy = path;
  copy += number <= 1 ? ".unreadable" : ".unreadable-" + std::to_string(number);
  return copy;
}

// Text that does not parse fails here. A parsed value that is not an object, such as [], yields
// all defaults with was_object false and an empty reset list. With theme set to 5 and the rest
// readable, theme alone returns to its default and reset holds just that key.
Result<RepairedSettings> repair_settings(std::string_view text, bool replaced_invalid_utf8) {
  auto stored = parse_settings_text(text);
  if (!stored) return fail(stored.error());
  const json::Json defaults = settings_to_value(default_settings());
  json::Json merged = defaults;
  RepairedSettings repaired;
  repaired.was_object = stored->is_object();
  if (repaired.was_object) {
    for (auto& [key, value] : stored->items()) merged[key] = value;
    // Each settings key is read on its own over the defaults: one that does not read (or held
    // replaced bytes) keeps its default, and only that one.
    for (auto& [key, value] : stored->items()) {
      if (!defaults.contains(key)) continue;
      // Only looked for when bytes were replaced: in a valid file the replacement character can be
      // the user's own text.
      bool unreadable = replaced_invalid_utf8 && value.dump().find(kReplacementChar) != std::string::npos;
      if (!unreadable) {
        // With defaults for all other keys, a failed read can only come from this value.
        json::Json alone = defaults;
        alone[key] = value;
        unreadable = !settings_from_value(alone);
      }
      if (unreadable) {
        merged[key] = defaults[key];
        repaired.reset.push_back(key);
      }
    }
  }
  // merged holds each settings key, so a required key absent from the file takes its default here
  // without being listed in reset.
  auto read = settings_from_value(merged);
  if (!read) return fail(read.error());
  repaired.settings = std::move(*read);
  return repaired;
}

Settings load_settings(std::optional<std::string>* notice) {
  const fs::path path = settings_path();
  // Saves ended by a crash or a kill leave their temporary file beside settings.json; at start-up
  // no save can be running. Without a local data folder the base is the current folder, whose
  // files may be anyone's: nothing is removed there.
  if (xdg::local_data_home()) {
    for (const std::string& name : fileops::remove_stale_temporaries(path.parent_path())) {
      log::info(kTarget, "Removed {}, left by an interrupted settings save", name);
    }
  }
  return load_settings_from(path, fileops::posix_file_ops(), notice);
}

Settings load_settings_from(const fs::path& path, fileops::FileOps& ops, std::optional<std::string>* notice) {
  std::string text;
  switch (read_settings_bytes(path, text)) {
    case ReadOutcome::Missing:
      return defaults_for_missing_file(path, ops);
    case ReadOutcome::Unusable:
      break;
    case ReadOutcome::Text: {
      // Bytes that are not UTF-8 are replaced so that the rest of the file can still be read;
      // the values that held them are reset by the repair. A leading byte-order mark still
      // makes the file unusable.
      const bool valid_utf8 = text::is_valid_utf8(text);
      const std::string readable = valid_utf8 ? text : text::utf8_lossy(text);
      // Text with replaced bytes skips the strict read, which would accept the damaged values as
      // they stand.
      if (valid_utf8) {
        if (auto read = settings_from_str(text)) {
          Settings settings = std::move(*read);
          if (upgrade_settings_defaults(settings)) save_logging_failure(settings, path, ops);
          return settings;
        }
      }
      if (auto repaired = repair_settings(readable, !valid_utf8)) {
        Settings settings = std::move(repaired->settings);
        // Earlier default prompts and shortcuts are not upgraded on this path; once the repaired
        // file is saved, the next load reads it strictly and upgrades them.
        normalize_settings(settings);
        // Values are about to be lost from the file: it is kept as found before the save. When no
        // copy can be made the file stays as it is and the repaired values serve this run.
        if (!repaired->reset.empty() || !repaired->was_object) {
          // Takes the original bytes, not the text with replacements.
          auto copy = keep_unreadable_copy(path, text, ops);
          if (!copy) return settings;
          if (notice) *notice = reset_notice(*repaired, *copy);
          log::warn(kTarget, "Settings that could not be read were reset to their defaults: {}",
                    repaired->reset.empty() ? std::string("all") : fmt::format("{}", fmt::join(repaired->reset, ", ")));
        }
        // Also reached when nothing was reset, for example when the file only lacked a required
        // key: it is completed with defaults, without copy or notice.
        save_logging_failure(settings, path, ops);
        return settings;
      }
      break;
    }
  }
  // Unusable: keep the file for the user to mend, unless it vanished meanwhile.
  if (file_missing(path)) return defaults_for_missing_file(path, ops);
  log::error(kTarget, "Could not read settings at {}; using defaults without overwriting the file", path.string());
  return default_settings();
}

Status save_settings(const Settings& settings, const fs::path& path, fileops::FileOps& ops) {
  const fs::path folder = path.parent_path();
  // A bare file name has an empty parent path and is refused.
  if (folder.empty()) return fail("The settings file has no parent directory");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("Could not create the settings folder: " + os_error_text(ec));

  const std::string content = settings_to_pretty(settings);
  auto written = fileops::write_atomically(path, content, ops);
  if (written) return ok();

  const fileops::SaveError& e = written.error();
  switch (e.step) {
    case fileops::Step::CreateTemp:
      // Running out of temporary names has its own text; other failures to create the file share
      // the next case's, which names the path.
      if (e.names_exhausted) return fail("Could not save settings: too many temporary files exist");
      [[fallthrough]];
    case fileops::Step::Write:
      return fail("Could not save settings: " + os_error_text(e.error_number) + " at path " + quoted_path(e.path));
    case fileops::Step::Sync:
      return fail("Could not save settings: " + os_error_text(e.error_number));
    default:
      return fail("Could not replace the settings file: failed to persist temporary file: " +
                  os_error_text(e.error_number));
  }
}

bool is_known_note_action(std::string_view action_id, const std::vector<CustomPrompt>& custom_prompts) {
  // The id custom_prompt is accepted even when the list is empty; an id outside these three must
  // belong to a listed prompt.
  if (action_id == "summary_prompt" || action_id == "action_items_prompt" || action_id == "custom_prompt") return true;
  for (const CustomPrompt& prompt : custom_prompts) {
    if (prompt.id == action_id) return true;
  }
  return false;
}

}  // namespace qv
