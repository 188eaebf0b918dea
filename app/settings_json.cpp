/*
 * Converts the settings record between JSON and the Settings struct, and supplies its defaults.
 * Text goes through parse_settings_text, which refuses repeated record keys, then
 * settings_from_value, which checks key presence and types; settings_to_value is the way back and
 * feeds both text forms. A setting's name therefore stands in several places here that must agree:
 * the duplicate-check list, the reading table and the writer. Values are judged by type only;
 * whether a model id or engine name is acceptable is settled by normalize_settings in
 * settings_store.cpp.
 */
#include "app/settings_json.hpp"

#include <algorithm>
#include <iterator>

#include "processing/note_prompts.hpp"

namespace qv {
namespace {

using json::Json;

// None of the three keys has a default, so an entry lacking one of them fails.
Status read_custom_prompt(const Json& value, CustomPrompt& prompt) {
  return json::read_object(value, "struct CustomPrompt",
                           {json::required("id", prompt.id, &json::read_string),
                            json::required("name", prompt.name, &json::read_string),
                            json::required("prompt", prompt.prompt, &json::read_string)});
}

// All or nothing: the first entry that cannot be read fails the whole list, so repair_settings
// then resets every custom prompt, not just the bad one.
Result<std::vector<CustomPrompt>> read_custom_prompts(const Json& value) {
  if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
  std::vector<CustomPrompt> prompts;
  prompts.reserve(value.size());
  for (const Json& item : value) {
    CustomPrompt prompt;
    if (auto r = read_custom_prompt(item, prompt); !r) return fail(r.error());
    prompts.push_back(std::move(prompt));
  }
  return prompts;
}

// Feeds only the duplicate check. A key added to the reading table but not here could be given
// twice without is_record_key reporting it.
constexpr std::string_view kSettingsKeys[] = {
    "model", "engine_type", "model_unload_timeout", "hide_dock_icon", "meeting_live_transcription_enabled",
    "recording_directory", "speaker_detection_enabled", "meeting_local_notes_enabled", "ai_meeting_titles_enabled",
    "meeting_quick_actions", "meeting_summary_prompt", "meeting_action_items_prompt", "meeting_custom_prompts",
    "notifications_enabled", "silent_mode_enabled", "record_shortcut", "highlight_shortcut", "theme",
    "audio_retention_count", "delete_audio_after_transcript", "experimental_meeting_detection_enabled",
    "meeting_detection_providers", "experimental_calendar_integration_enabled",
    "experimental_outlook_calendar_enabled"};
constexpr std::string_view kCustomPromptKeys[] = {"id", "name", "prompt"};

template <size_t N>
bool is_one_of(std::string_view key, const std::string_view (&keys)[N]) {
  return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

// The path is that of the object holding the key. An empty path is the top level; an entry of the
// prompt list has the two parts meeting_custom_prompts and []. So `id` counts inside a prompt but
// not at the top, and `theme` the other way round.
bool is_record_key(const json::ObjectPath& path, std::string_view key) {
  if (path.empty()) return is_one_of(key, kSettingsKeys);
  if (path.size() == 2 && path[0] == "meeting_custom_prompts" && path[1] == "[]") {
    return is_one_of(key, kCustomPromptKeys);
  }
  return false;
}

// The first two are built-in ids of is_known_note_action; the last two are not.
std::vector<std::string> default_quick_actions() {
  return {"summary_prompt", "action_items_prompt", "copy_transcript", "export"};
}

}  // namespace

// Assigns each field, since the initialisers in Settings leave the texts and lists empty. The
// result serves when the file is missing or unusable and is the base that repair_settings reads
// over. Where settings_from_value has a default for an absent key, the value here must be the
// same, or a missing file and a missing key would give different settings.
Settings default_settings() {
  const NotePrompts& prompts = builtin_note_prompts();
  Settings s;
  s.model = std::string(kDefaultModelId);
  s.engine_type = "parakeet";
  s.model_unload_timeout = 600;
  s.hide_dock_icon = false;
  s.meeting_live_transcription_enabled = false;
  s.recording_directory = std::nullopt;
  s.speaker_detection_enabled = false;
  s.meeting_local_notes_enabled = false;
  s.ai_meeting_titles_enabled = false;
  s.meeting_quick_actions = default_quick_actions();
  s.meeting_summary_prompt = prompts.summary;
  s.meeting_action_items_prompt = prompts.action_items;
  s.meeting_custom_prompts = {};
  s.notifications_enabled = true;
  s.silent_mode_enabled = false;
  s.record_shortcut = std::string(kDefaultRecordShortcut);
  s.highlight_shortcut = std::string(kDefaultHighlightShortcut);
  s.theme = "system";
  s.audio_retention_count = 0;
  s.delete_audio_after_transcript = false;
  s.experimental_meeting_detection_enabled = false;
  s.meeting_detection_providers = {"teams"};
  s.experimental_calendar_integration_enabled = false;
  s.experimental_outlook_calendar_enabled = false;
  return s;
}

// Binds each key to its field and reader in one table. A required key has no fallback here, so a
// file without it fails this read and is completed by repair_settings instead.
Result<Settings> settings_from_value(const Json& value) {
  using json::defaulted;
  using json::required;
  Settings s;
  auto status = json::read_object(
      value, "struct Settings",
      {
          required("model", s.model, &json::read_string),
          required("engine_type", s.engine_type, &json::read_string),
          required("model_unload_timeout", s.model_unload_timeout, &json::read_u64),
          required("hide_dock_icon", s.hide_dock_icon, &json::read_bool),
          required("meeting_live_transcription_enabled", s.meeting_live_transcription_enabled, &json::read_bool),
          defaulted("recording_directory", s.recording_directory, &json::read_optional_string,
                    std::optional<std::string>{}),
          required("speaker_detection_enabled", s.speaker_detection_enabled, &json::read_bool),
          required("meeting_local_notes_enabled", s.meeting_local_notes_enabled, &json::read_bool),
          defaulted("ai_meeting_titles_enabled", s.ai_meeting_titles_enabled, &json::read_bool, false),
          required("meeting_quick_actions", s.meeting_quick_actions, &json::read_string_list),
          required("meeting_summary_prompt", s.meeting_summary_prompt, &json::read_string),
          required("meeting_action_items_prompt", s.meeting_action_items_prompt, &json::read_string),
          defaulted("meeting_custom_prompts", s.meeting_custom_prompts, &read_custom_prompts,
                    std::vector<CustomPrompt>{}),
          defaulted("notifications_enabled", s.notifications_enabled, &json::read_bool, true),
          defaulted("silent_mode_enabled", s.silent_mode_enabled, &json::read_bool, false),
          defaulted("record_shortcut", s.record_shortcut, &json::read_string, std::string(kDefaultRecordShortcut)),
          defaulted("highlight_shortcut", s.highlight_shortcut, &json::read_string,
                    std::string(kDefaultHighlightShortcut)),
          defaulted("theme", s.theme, &json::read_string, std::string("system")),
          defaulted("audio_retention_count", s.audio_retention_count, &json::read_u32, std::uint32_t{0}),
          defaulted("delete_audio_after_transcript", s.delete_audio_after_transcript, &json::read_bool, false),
          defaulted("experimental_meeting_detection_enabled", s.experimental_meeting_detection_enabled,
                    &json::read_bool, false),
          defaulted("meeting_detection_providers", s.meeting_detection_providers, &json::read_string_list,
                    std::vector<std::string>{"teams"}),
          defaulted("experimental_calendar_integration_enabled", s.experimental_calendar_integration_enabled,
                    &json::read_bool, false),
          defaulted("experimental_outlook_calendar_enabled", s.experimental_outlook_calendar_enabled,
                    &json::read_bool, false),
      });
  if (!status) return fail(status.error());
  return s;
}

Result<json::Json> parse_settings_text(std::string_view text) {
  return json::parse(text, json::ParseOptions{.checks_duplicate = &is_record_key});
}

// Errors of syntax and repeated keys come from the first step and hide those of the second, such
// as a missing key or a wrong type.
Result<Settings> settings_from_str(std::string_view text) {
  auto parsed = parse_settings_text(text);
  if (!parsed) return fail(parsed.error());
  return settings_from_value(*parsed);
}

// Also defines what counts as a settings key for repair_settings, which takes its key set from the
// value written here for the defaults. A key read but not written here would escape the single-key
// test there, and one bad value would then fail the whole repair.
Json settings_to_value(const Settings& s) {
  Json v = Json::object();
  v["model"] = s.model;
  v["engine_type"] = s.engine_type;
  v["model_unload_timeout"] = s.model_unload_timeout;
  v["hide_dock_icon"] = s.hide_dock_icon;
  v["meeting_live_transcription_enabled"] = s.meeting_live_transcription_enabled;
  // The key is written even when no folder is chosen, so the object keeps its full key set.
  v["recording_directory"] = json::optional_text(s.recording_directory);
  v["speaker_detection_enabled"] = s.speaker_detection_enabled;
  v["meeting_local_notes_enabled"] = s.meeting_local_notes_enabled;
  v["ai_meeting_titles_enabled"] = s.ai_meeting_titles_enabled;
  v["meeting_quick_actions"] = s.meeting_quick_actions;
  v["meeting_summary_prompt"] = s.meeting_summary_prompt;
  v["meeting_action_items_prompt"] = s.meeting_action_items_prompt;
  // Starts as an explicit array so that an empty list is still written as one; read_custom_prompts
  // refuses anything else.
  Json prompts = Json::array();
  for (const CustomPrompt& p : s.meeting_custom_prompts) {
    Json item = Json::object();
    item["id"] = p.id;
    item["name"] = p.name;
    item["prompt"] = p.prompt;
    prompts.push_back(std::move(item));
  }
  v["meeting_custom_prompts"] = std::move(prompts);
  v["notifications_enabled"] = s.notifications_enabled;
  v["silent_mode_enabled"] = s.silent_mode_enabled;
  v["record_shortcut"] = s.record_shortcut;
  v["highlight_shortcut"] = s.highlight_shortcut;
  v["theme"] = s.theme;
  v["audio_retention_count"] = s.audio_retention_count;
  v["delete_audio_after_transcript"] = s.delete_audio_after_transcript;
  v["experimental_meeting_detection_enabled"] = s.experimental_meeting_detection_enabled;
  v["meeting_detection_providers"] = s.meeting_detection_providers;
  v["experimental_calendar_integration_enabled"] = s.experimental_calendar_integration_enabled;
  v["experimental_outlook_calendar_enabled"] = s.experimental_outlook_calendar_enabled;
  return v;
}

std::string settings_to_compact(const Settings& settings) { return json::to_compact(settings_to_value(settings)); }

std::string settings_to_pretty(const Settings& settings) { return json::to_pretty(settings_to_value(settings)); }

// A failed outcome passes its error text on unchanged; no JSON is made for it.
Result<std::string> respond_with_settings(const Result<Settings>& outcome) {
  if (!outcome) return fail(outcome.error());
  return settings_to_compact(*outcome);
}

}  // namespace qv
