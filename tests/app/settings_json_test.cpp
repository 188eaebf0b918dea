/*
 * Checks how settings text becomes a Settings record and how a record becomes text again. The
 * reading tests start from required_only(), replace or leave out one key or append members after
 * cutting off the closing brace, then look at the record or error text that settings_from_str
 * returns. The writing tests pin the pretty and compact forms, the key order, and that text and
 * JSON value both read back to the same record. The bundled note prompts are checked too, since
 * the default settings take their summary and action item texts from them.
 */
#include <gtest/gtest.h>

#include "app/settings_json.hpp"
#include "processing/note_prompts.hpp"

namespace qv {
namespace {

// The ten required keys and nothing else.
std::string required_only(std::string_view replace_key = "", std::string_view replacement = "") {
  // Each value is raw JSON text, so strings carry their own quotes; a replacement must be JSON
  // text as well.
  std::vector<std::pair<std::string, std::string>> entries = {
      {"model", "\"parakeet-tdt-0.6b-v3\""},
      {"engine_type", "\"parakeet\""},
      {"model_unload_timeout", "600"},
      {"hide_dock_icon", "false"},
      {"meeting_live_transcription_enabled", "false"},
      {"speaker_detection_enabled", "false"},
      {"meeting_local_notes_enabled", "false"},
      {"meeting_quick_actions", "[]"},
      {"meeting_summary_prompt", "\"\""},
      {"meeting_action_items_prompt", "\"\""},
  };
  std::string out = "{";
  for (const auto& [key, value] : entries) {
    // A named key with an empty replacement is left out, which is how the missing-field cases are
    // made. With the default arguments the empty key matches no entry and all ten stay.
    if (key == replace_key && replacement.empty()) continue;
    // The opening brace alone is one character, so the comma depends on what was written and not
    // on the index: leaving out model still gives a valid object.
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":" + (key == replace_key ? std::string(replacement) : value);
  }
  return out + "}";
}

// Pins the embedded text by byte count and by its CRLF line ends. Converting the line ends to LF
// would drop one byte for each line and fail both checks.
TEST(NotePrompts, BundleIsTheShippedDocument) {
  std::string_view bundle = bundled_note_prompts_json();
  EXPECT_EQ(bundle.size(), 1687u);
  EXPECT_TRUE(bundle.starts_with("{\r\n  \"summary\": \"Summarize only the transcript"));
  EXPECT_TRUE(bundle.ends_with("participant.\"\r\n}\r\n"));
  const NotePrompts& p = builtin_note_prompts();
  // Both calls must return the same object, so a caller may keep the reference.
  EXPECT_EQ(&p, &builtin_note_prompts());
  EXPECT_TRUE(p.action_items.ends_with("say there are no action items in the transcript's language."));
  EXPECT_TRUE(p.template_guidance.starts_with("For a brief exchange or recording test"));
  EXPECT_FALSE(p.writing_rules.empty());
  EXPECT_FALSE(p.title.empty());
  // Members in any order; every one of the five required.
  EXPECT_TRUE(parse_note_prompts(
      R"({"title":"t","summary":"s","writing_rules":"w","template_guidance":"g","action_items":"a"})"));
  EXPECT_EQ(parse_note_prompts(R"({"summary":"s","action_items":"a","writing_rules":"w","title":"t"})").error(),
            "missing field `template_guidance`");
}

TEST(SettingsRead, RequiredKeysAloneGiveTheDefaultsOfTheRest) {
  auto s = settings_from_str(required_only());
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->recording_directory);
  EXPECT_TRUE(s->meeting_custom_prompts.empty());
  EXPECT_TRUE(s->notifications_enabled);
  EXPECT_FALSE(s->silent_mode_enabled || s->ai_meeting_titles_enabled || s->delete_audio_after_transcript ||
               s->experimental_meeting_detection_enabled || s->experimental_calendar_integration_enabled ||
               s->experimental_outlook_calendar_enabled);
  EXPECT_EQ(s->audio_retention_count, 0u);
  EXPECT_EQ(s->record_shortcut, "CmdOrCtrl+Alt+R");
  EXPECT_EQ(s->highlight_shortcut, "CmdOrCtrl+Alt+Shift+H");
  EXPECT_EQ(s->theme, "system");
  EXPECT_EQ(s->meeting_detection_providers, std::vector<std::string>{"teams"});
  // Required means present: empty texts and lists are accepted as they are.
  EXPECT_TRUE(s->meeting_quick_actions.empty());
  // The default for this key is the built-in summary prompt, so an empty text that stays empty
  // shows that the default is not put in its place.
  EXPECT_EQ(s->meeting_summary_prompt, "");
}

TEST(SettingsRead, Refusals) {
  struct Case {
    std::string text;
    std::string error;  // empty: any error
  };
  const std::string req = required_only();
  const std::string body = req.substr(0, req.size() - 1);  // without the closing brace
  // The second case lacks seven required keys, yet the error names just model, the first of them
  // in declared order. 600.0 is refused for its fraction part although the value is whole, and
  // 4294967296 is 2^32, one more than 32 bits hold. Text or a second brace after the object is
  // refused, as are a byte order mark before it and an array around it. A repeated known key is an
  // error both at the top level and inside a custom prompt.
  const Case cases[] = {
      {required_only("meeting_quick_actions"), "missing field `meeting_quick_actions`"},
      {R"({"meeting_quick_actions":[],"meeting_summary_prompt":"","meeting_action_items_prompt":""})",
       "missing field `model`"},
      {required_only("model_unload_timeout", "600.0"), ""},
      {required_only("model_unload_timeout", "-1"), ""},
      {body + R"(,"audio_retention_count":4294967296})", ""},
      {required_only("hide_dock_icon", "\"true\""), "invalid type: string \"true\", expected a boolean"},
      {body + R"(,"meeting_custom_prompts":[{"id":"custom_1","name":"N"}]})", "missing field `prompt`"},
      {body + R"(,"meeting_custom_prompts":["x"]})", "invalid type: string \"x\", expected struct CustomPrompt"},
      {body + R"(,"recording_directory":5})", ""},
      {body + R"(,"model":"other"})", "duplicate field `model`"},
      {body + R"(,"meeting_custom_prompts":[{"id":"a","name":"N","prompt":"P","id":"b"}]})",
       "duplicate field `id`"},
      {req + " x", ""},
      {req + "\n}", ""},
      {"\xEF\xBB\xBF" + req, ""},
      {"42", "invalid type: integer `42`, expected struct Settings"},
      {"[" + req + "]", ""},
  };
  for (const Case& c : cases) {
    auto s = settings_from_str(c.text);
    ASSERT_FALSE(s) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(s.error(), c.error) << c.text;
    }
  }
}

TEST(SettingsRead, Acceptances) {
  const std::string req = required_only();
  const std::string body = req.substr(0, req.size() - 1);
  auto max_count = settings_from_str(body + R"(,"audio_retention_count":4294967295})");
  ASSERT_TRUE(max_count);
  EXPECT_EQ(max_count->audio_retention_count, 4294967295u);

  auto trailing = settings_from_str(req + " \t\r\n");
  EXPECT_TRUE(trailing);

  auto extra = settings_from_str(body + R"(,"future_key":{"deep":[1,2]},"meeting_custom_prompts":)"
                                        R"([{"id":"c1","name":"N","prompt":"P","colour":"red"}]})");
  ASSERT_TRUE(extra) << extra.error();
  ASSERT_EQ(extra->meeting_custom_prompts.size(), 1u);
  EXPECT_EQ(extra->meeting_custom_prompts[0].prompt, "P");
  // Unknown keys are accepted but not kept: they have no place in the record, so writing it back
  // drops them at the top level and inside a prompt.
  const std::string written = settings_to_compact(*extra);
  EXPECT_EQ(written.find("future_key"), std::string::npos);
  EXPECT_EQ(written.find("colour"), std::string::npos);

  // Keys outside the record are skipped whatever they hold, repeated keys included, at the top,
  // inside their values and beside a prompt's own keys.
  auto ignored = settings_from_str(
      body + R"(,"future":{"a":1,"a":2,"model":"x","model":"y"},"future":[{"k":1,"k":2}],)"
             R"("meeting_custom_prompts":[{"id":"c1","name":"N","prompt":"P","extra":{"z":1,"z":2},"extra":0}]})");
  ASSERT_TRUE(ignored) << ignored.error();
  // The model keys nested in future must neither replace the record's own model nor count as
  // repeats of it.
  EXPECT_EQ(ignored->model, "parakeet-tdt-0.6b-v3");
  ASSERT_EQ(ignored->meeting_custom_prompts.size(), 1u);
  EXPECT_EQ(ignored->meeting_custom_prompts[0].id, "c1");

  // Null and an absent key both read as no directory, and the writer puts null instead of leaving
  // the key out.
  auto null_dir = settings_from_str(body + R"(,"recording_directory":null})");
  ASSERT_TRUE(null_dir);
  EXPECT_FALSE(null_dir->recording_directory);
  EXPECT_NE(settings_to_compact(*null_dir).find("\"recording_directory\":null"), std::string::npos);
}

TEST(SettingsRead, NestingDepthIsLimited) {
  const std::string req = required_only();
  const std::string body = req.substr(0, req.size() - 1);
  // One level is the object, the rest are arrays: nested(127) opens 126 brackets and is accepted,
  // nested(128) opens 127 and is refused. levels must be at least 1, as the bracket count is
  // levels - 1.
  auto nested = [&](int levels) {  // the document itself is level 1
    return body + ",\"x\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(settings_from_str(nested(127)));
  EXPECT_FALSE(settings_from_str(nested(128)));
}

TEST(SettingsWrite, PrettyFormOfTheDefaults) {
  const std::string pretty = settings_to_pretty(default_settings());
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = pretty.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(pretty.substr(start, nl - start));
  // What follows the last newline is a line too. Had the text ended in a newline, this would be an
  // empty string and the check for a closing brace would fail.
  lines.push_back(pretty.substr(start));
  ASSERT_GT(lines.size(), 3u);
  EXPECT_EQ(lines[0], "{");
  EXPECT_EQ(lines[1], "  \"model\": \"parakeet-tdt-0.6b-v3\",");
  EXPECT_EQ(lines[lines.size() - 2], "  \"experimental_outlook_calendar_enabled\": false");
  EXPECT_EQ(lines.back(), "}");
  EXPECT_NE(pretty.find("  \"meeting_custom_prompts\": [],\n"), std::string::npos);
  EXPECT_NE(pretty.find("  \"meeting_detection_providers\": [\n    \"teams\"\n  ],\n"), std::string::npos);
  EXPECT_NE(pretty.find("  \"recording_directory\": null,\n"), std::string::npos);
}

TEST(SettingsWrite, KeysInDeclaredOrderAndRoundTrip) {
  Settings s = default_settings();
  s.recording_directory = "/home/u/Meetings \u2014 \"work\"";
  s.meeting_custom_prompts = {{"custom_a", "Name", "Line one\nLine\ttwo \u2018quoted\u2019 \x01"}};
  s.audio_retention_count = 7;
  const std::string compact = settings_to_compact(s);
  const char* keys[] = {"model", "engine_type", "model_unload_timeout", "hide_dock_icon",
                        "meeting_live_transcription_enabled", "recording_directory", "speaker_detection_enabled",
                        "meeting_local_notes_enabled", "ai_meeting_titles_enabled", "meeting_quick_actions",
                        "meeting_summary_prompt", "meeting_action_items_prompt", "meeting_custom_prompts",
                        "notifications_enabled", "silent_mode_enabled", "record_shortcut", "highlight_shortcut",
                        "theme", "audio_retention_count", "delete_audio_after_transcript",
                        "experimental_meeting_detection_enabled", "meeting_detection_providers",
                        "experimental_calendar_integration_enabled", "experimental_outlook_calendar_enabled"};
  // The first key stands at position 1, just after the brace, so starting from 0 lets it pass;
  // each later key must lie further right than the one before.
  size_t last = 0;
  for (const char* key : keys) {
    size_t at = compact.find("\"" + std::string(key) + "\":");
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  // 24 is also the number of names in the list above, so a key written but not listed fails here.
  EXPECT_EQ(settings_to_value(s).size(), 24u);
  EXPECT_NE(compact.find(R"("prompt":"Line one\nLine\ttwo ‘quoted’ \u0001")"), std::string::npos);
  EXPECT_NE(compact.find(R"("meeting_custom_prompts":[{"id":"custom_a","name":"Name","prompt":)"), std::string::npos);
  // Starts at theme because the directory and prompt texts before it contain spaces of their own.
  EXPECT_EQ(compact.find(' ', compact.find("\"theme\"")), std::string::npos);

  for (const std::string& text : {compact, settings_to_pretty(s)}) {
    auto back = settings_from_str(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(settings_to_compact(*back), compact);
  }
  auto from_value = settings_from_value(settings_to_value(s));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(settings_to_compact(*from_value), compact);
}

TEST(SettingsWrite, RespondWithSettings) {
  Settings s = default_settings();
  EXPECT_EQ(respond_with_settings(s).value(), settings_to_compact(s));
  EXPECT_EQ(respond_with_settings(Result<Settings>(fail("Invalid settings: nope"))).error(), "Invalid settings: nope");
  EXPECT_EQ(s.meeting_summary_prompt, builtin_note_prompts().summary);
  EXPECT_EQ(s.meeting_action_items_prompt, builtin_note_prompts().action_items);
  EXPECT_EQ(s.meeting_quick_actions,
            (std::vector<std::string>{"summary_prompt", "action_items_prompt", "copy_transcript", "export"}));
}

}  // namespace
}  // namespace qv
