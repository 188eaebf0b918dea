// The command table is the wire protocol of the page: every name, its mode and the argument
// keys it reads, in order. The list below is kept by hand; the test reads the program's table
// back through the dispatcher.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "tests/commands/command_fixture.hpp"

namespace qv::test {
namespace {

using commands::CommandMode;

// The second test treats these in two ways. For an `Opt` type it probes with a wrongly typed
// value, since leaving the key out is allowed; for the others it leaves the key out. `Value` and
// `Record` are handled alike here, so the difference between them only informs the reader of the
// table.
enum class Arg { Text, OptText, Bool, OptBool, Number, U32, OptU32, Value, Record };

// `name` is compared letter for letter: it becomes the JSON key of the probe and is quoted in the
// refusal text the test expects.
struct Key {
  const char* name;
  Arg type;
};

// `keys` stands in the order the command reads them, because a refusal names the first bad key. A
// row with no keys is checked for its name and mode only.
struct Row {
  const char* name;
  CommandMode mode;
  std::vector<Key> keys;
};

// Short names keep the rows narrow; the mode test also counts by them.
constexpr auto I = CommandMode::Inline;
constexpr auto T = CommandMode::Task;
constexpr auto B = CommandMode::BlockingTask;

// Built on the first call and returned by reference, so the tests share one list. Rows are looked
// up by name, so their order does not matter, but the order of keys inside a row does. A new
// command needs a row here, and the totals in the mode test (71 and the count of its mode) must
// change with it.
const std::vector<Row>& expected_table() {
  static const std::vector<Row> rows = {
      {"get_settings", I, {}},
      {"update_settings", I, {{"updates", Arg::Value}}},
      {"take_settings_notice", I, {}},
      {"set_model", B, {{"model", Arg::Text}, {"engineType", Arg::OptText}}},
      {"get_audio_inputs", I, {}},
      {"update_meeting_preferences", I,
       {{"id", Arg::Text}, {"templateId", Arg::OptText}, {"transcriptionModel", Arg::OptText},
        {"language", Arg::OptText}, {"autoSummary", Arg::Bool}}},
      {"get_distribution", I, {}},
      {"get_calendar_integration_status", I, {}},
      {"get_calendar_integration_diagnostics", I, {}},
      {"request_calendar_access", T, {}},
      {"list_upcoming_calendar_events", B, {{"hours", Arg::OptU32}}},
      {"get_outlook_calendar_status", T, {}},
      {"start_outlook_calendar_sign_in", T, {}},
      {"complete_outlook_calendar_sign_in", T, {}},
      {"disconnect_outlook_calendar", T, {}},
      {"list_upcoming_outlook_events", T, {{"hours", Arg::OptU32}}},
      {"get_meeting_detection_status", I, {}},
      {"get_meeting_detection_diagnostics", I, {}},
      {"get_speaker_detection_status", I, {}},
      {"start_speaker_labeling", T, {{"meetingId", Arg::Text}, {"redo", Arg::Bool}}},
      {"generate_meeting_note", B, {{"meetingId", Arg::Text}, {"actionId", Arg::Text}, {"prompt", Arg::Text}}},
      {"start_meeting_recording", B, {{"title", Arg::Text}, {"microphoneName", Arg::OptText}}},
      {"stop_meeting_recording", B, {}},
      {"is_meeting_recording", I, {}},
      {"get_meeting_audio_levels", I, {}},
      {"add_meeting_highlight", I, {}},
      {"start_mic_test", B, {{"microphoneName", Arg::OptText}}},
      {"stop_mic_test", I, {}},
      {"get_mic_test_level", I, {}},
      {"get_recording_check", B, {{"id", Arg::Text}}},
      {"cancel_meeting_processing", I, {{"id", Arg::Text}}},
      {"retry_meeting_processing", B, {{"id", Arg::Text}, {"allowLowMemory", Arg::OptBool}}},
      {"import_audio_file", B, {{"path", Arg::Text}}},
      {"apply_audio_retention", B, {}},
      {"list_meetings", B, {}},
      {"get_meeting_transcript_segments", B, {{"id", Arg::Text}}},
      {"rename_meeting", I, {{"id", Arg::Text}, {"title", Arg::Text}}},
      {"rename_speaker", I,
       {{"meetingId", Arg::Text}, {"currentName", Arg::Text}, {"newName", Arg::Text}, {"merge", Arg::Bool}}},
      {"update_transcript_segment", I,
       {{"meetingId", Arg::Text}, {"startSeconds", Arg::Number}, {"originalText", Arg::Text},
        {"newText", Arg::Text}, {"speaker", Arg::OptText}}},
      {"replace_all_transcript_text", I,
       {{"meetingId", Arg::Text}, {"search", Arg::Text}, {"replacement", Arg::Text}}},
      {"delete_meeting", I, {{"id", Arg::Text}}},
      {"get_meetings_storage_usage", B, {}},
      {"export_meeting", I, {{"id", Arg::Text}, {"format", Arg::Text}, {"destination", Arg::Text}}},
      {"save_meeting_summary", I, {{"id", Arg::Text}, {"text", Arg::Text}}},
      {"save_meeting_note", I, {{"id", Arg::Text}, {"actionId", Arg::Text}, {"text", Arg::Text}}},
      {"cancel_meeting_note", I, {}},
      {"list_summary_templates", I, {}},
      {"save_summary_template", I, {{"template", Arg::Record}}},
      {"delete_summary_template", I, {{"id", Arg::Text}}},
      {"import_summary_template", I, {{"path", Arg::Text}}},
      {"export_summary_template", I, {{"id", Arg::Text}, {"path", Arg::Text}}},
      {"list_processing_jobs", I, {}},
      {"clear_finished_jobs", I, {}},
      {"cancel_speaker_labeling", I, {{"meetingId", Arg::Text}}},
      {"speaker_labeling_state", I, {}},
      {"list_models", I, {}},
      {"download_model", T, {{"id", Arg::Text}}},
      {"cancel_model_download", I, {{"id", Arg::Text}}},
      {"download_speaker_detection_models", T, {}},
      {"cancel_speaker_detection_download", I, {}},
      {"get_update_status", I, {}},
      {"force_check_update", T, {}},
      {"enable_autostart", I, {}},
      {"disable_autostart", I, {}},
      {"is_autostart_enabled", I, {}},
      {"open_url", I, {{"url", Arg::Text}}},
      {"open_meeting_folder", I, {{"path", Arg::Text}}},
      {"open_recording_folder", I, {}},
      {"open_privacy_settings", T, {{"pane", Arg::Text}}},
      {"check_permissions", I, {}},
      {"log_ui_diagnostic", I,
       {{"kind", Arg::Text}, {"panel", Arg::Text}, {"visiblePanels", Arg::U32}, {"line", Arg::U32}}},
  };
  return rows;
}

// Gives a value that gets the reading past one key so that the next key can be probed; its content
// does not matter otherwise. `Number` is a fraction on purpose: if `startSeconds` took whole
// numbers only, the probe for `originalText` would be refused with a text naming `startSeconds`,
// and the test would fail.
json::Json valid_value(Arg type) {
  switch (type) {
    case Arg::Text:
    case Arg::OptText: return "x";
    case Arg::Bool:
    case Arg::OptBool: return true;
    case Arg::Number: return 1.5;
    case Arg::U32:
    case Arg::OptU32: return 1;
    case Arg::Value:
    case Arg::Record: return json::Json::object();
  }
  // The switch has no default, so a compiler can warn when a new `Arg` is left out; this return
  // covers the path after it.
  return nullptr;
}

class CommandTableTest : public CommandTest {};

// Compares in both directions: each listed row must be registered with its mode, and the sizes
// must agree, so an extra registered command shows up too. That holds as long as the list names no
// command twice.
TEST_F(CommandTableTest, HoldsExactlyTheSeventyOneCommandsWithTheirModes) {
  const auto& table = commands::command_table();
  ASSERT_EQ(expected_table().size(), 71u);
  int inline_count = 0, task_count = 0, blocking_count = 0;
  for (const auto& row : expected_table()) {
    const auto* entry = table.find(row.name);
    // Reported without stopping, so one run shows all the missing names. The `continue` keeps the
    // null entry from being read and leaves the row out of the counts: one missing Inline command
    // also turns 47 into 46.
    if (!entry) {
      ADD_FAILURE() << row.name << " is not registered";
      continue;
    }
    EXPECT_EQ(entry->mode, row.mode) << row.name;
    // Each comparison adds 0 or 1. The listed mode is counted, not the registered one, so the
    // totals guard the hand-kept list: 47 + 11 + 13 = 71.
    inline_count += row.mode == I;
    task_count += row.mode == T;
    blocking_count += row.mode == B;
  }
  EXPECT_EQ(inline_count, 47);
  EXPECT_EQ(task_count, 11);
  EXPECT_EQ(blocking_count, 13);
  EXPECT_EQ(table.size(), 71u) << "a command outside the list is registered";
}

// Each key is read in its order: with the keys before it valid, a missing (or, for the
// optional types, wrongly typed) value of the key is refused with a text naming it. No command
// body runs, since the last key of every probe is refused.
TEST_F(CommandTableTest, ReadsTheListedArgumentKeysInOrder) {
  for (const auto& row : expected_table()) {
    // Starts empty for each row and gains one valid key per round. For `rename_meeting` the probes
    // are `{}`, refused for `id`, then `{"id":"x"}`, refused for `title`.
    json::Json args = json::Json::object();
    for (const auto& key : row.keys) {
      json::Json probe = args;
      // A missing optional key would be accepted and the command body would run, so these keys get
      // an array, which none of them takes. For `set_model` the second probe is
      // `{"model":"x","engineType":[]}`.
      const bool optional = key.type == Arg::OptText || key.type == Arg::OptBool || key.type == Arg::OptU32;
      if (optional) probe[key.name] = json::Json::array();
      const std::string expected = fmt::format("invalid args `{}` for command `{}`", key.name, row.name);
      const std::string text = refusal(row.name, probe.dump());
      // Only the start of the text is compared, since the reason after it differs with the kind of
      // refusal. If the call succeeds, `refusal` returns an empty string, so this check fails as
      // well.
      EXPECT_EQ(text.rfind(expected, 0), 0u) << row.name << " with " << probe.dump() << " answered: " << text;
      // Added after the probe, never before it. The last key of a row is filled in too, but no
      // call follows, so no command gets a full set of valid arguments.
      args[key.name] = valid_value(key.type);
    }
  }
}

}  // namespace
}  // namespace qv::test
