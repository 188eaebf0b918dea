/*
 * Sends settings, model, meeting preference and audio input commands through the dispatcher and
 * compares the answers with the settings in memory, the settings file and the events the shell
 * recorded. The first fixture builds its own context and parses what the responder receives; the
 * second builds on the shared command fixture and starts from default settings. Refused requests
 * matter as much as accepted ones: tables of bad input pin the exact error text, and later checks
 * show what a refusal left untouched.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/settings_json.hpp"
#include "app/settings_store.hpp"
#include "commands/dispatcher.hpp"
#include "tests/commands/command_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace qv::commands {
namespace {

namespace fs = std::filesystem;

// Members are built in the order home, shell, context before the constructor body runs, so the
// temporary home is in place when the defaults are filled in. The context holds a plain pointer to
// the shell, which must therefore outlive it; declaring the shell first ensures that.
class SettingsCommandsTest : public ::testing::Test {
 protected:
  SettingsCommandsTest() {
    context.shell = &shell;
    context.state = std::make_shared<AppState>();
    *context.state->settings.lock() = default_settings();
  }

  // Puts the given object under the `updates` key, as the command expects, and parses a successful
  // answer back into JSON. A refusal keeps the handler's error text, so tests can compare it word
  // for word.
  Result<json::Json> update(const std::string& updates_json) {
    std::optional<Result<std::string>> answer;
    InvokeCall call;
    call.command = "update_settings";
    call.arguments = json::Json{{"updates", json::Json::parse(updates_json)}};
    call.responder = std::make_shared<Responder>([&](Result<std::string> r) { answer = std::move(r); });
    EXPECT_TRUE(invoke_handler(std::move(call), context));
    if (!answer->has_value()) return fail(answer->error());
    return json::Json::parse(answer->value());
  }
  // A test that starts without a settings file can take the file's existence as proof that
  // something was saved.
  bool saved() const { return fs::exists(settings_path()); }

  test::TempHome home;
  test::RecordingShell shell;
  CommandContext context;
};

TEST_F(SettingsCommandsTest, SavesMergedSettingsAndTellsThePage) {
  auto answer = update(R"({"theme":"dark","model":"whisper","not_a_setting":1})");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["theme"], "dark");
  EXPECT_EQ((*answer)["model"], "parakeet-tdt-0.6b-v3");  // normalised
  // An unknown key is dropped without an error, and the known keys beside it still take effect.
  EXPECT_FALSE(answer->contains("not_a_setting"));
  EXPECT_EQ(context.state->settings.lock()->theme, "dark");
  // Reading the file back through the settings parser shows that the change reached the disk and
  // not just the state in memory.
  auto stored = settings_from_str(test::read_file(settings_path()));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->theme, "dark");
  auto events = shell.events_named("settings-changed");
  ASSERT_EQ(events.size(), 1u);
  // The payload carries these three fields although the update touched only the theme and the
  // model.
  EXPECT_EQ(events[0].payload,
            R"({"meeting_live_transcription_enabled":false,"hide_dock_icon":false,"recording_directory":null})");

  // get_settings answers the settings in force.
  std::optional<Result<std::string>> got;
  InvokeCall call;
  call.command = "get_settings";
  call.responder = std::make_shared<Responder>([&](Result<std::string> r) { got = std::move(r); });
  invoke_handler(std::move(call), context);
  // The comparison is made on text, so key order and formatting count as well as the values.
  EXPECT_EQ(got->value(), settings_to_compact(*context.state->settings.lock()));
}

TEST_F(SettingsCommandsTest, RefusalsChangeNothing) {
  struct Row {
    const char* updates;
    const char* error;
  };
  // Each row is refused as a whole. The live transcription flag appears twice: `true` is well
  // formed but meets the refusal about saved audio, while `"no"` fails earlier as a wrong type.
  // Likewise -3 is an integer, so it is reported as an invalid value and not as an invalid type.
  for (const Row& row : {
           Row{"[1]", "Settings updates must be an object"},
           Row{"null", "Settings updates must be an object"},
           Row{R"({"meeting_live_transcription_enabled":true})", "Quorvane transcribes saved audio after recording stops"},
           Row{R"({"speaker_detection_enabled":false,"ai_meeting_titles_enabled":true})",
               "Automatic speaker labeling and local AI notes are no longer available"},
           Row{R"({"recording_directory":"  \t"})", "Choose a valid recording folder"},
           Row{R"({"audio_retention_count":"five"})",
               "Invalid settings: invalid type: string \"five\", expected u32"},
           Row{R"({"audio_retention_count":-3})", "Invalid settings: invalid value: integer `-3`, expected u32"},
           Row{R"({"theme":7})", "Invalid settings: invalid type: integer `7`, expected a string"},
           Row{R"({"notifications_enabled":"yes"})",
               "Invalid settings: invalid type: string \"yes\", expected a boolean"},
           Row{R"({"recording_directory":5})", "Invalid settings: invalid type: integer `5`, expected a string"},
           Row{R"({"meeting_custom_prompts":[{"id":"custom_1","name":"Risks"}]})",
               "Invalid settings: missing field `prompt`"},
           Row{R"({"meeting_live_transcription_enabled":"no"})",
               "Invalid settings: invalid type: string \"no\", expected a boolean"},
       }) {
    auto answer = update(row.updates);
    ASSERT_FALSE(answer.has_value()) << row.updates;
    EXPECT_EQ(answer.error(), row.error);
  }
  // Checked once after all the rows: a save or an event caused by any one of them would still show
  // here.
  EXPECT_FALSE(saved());
  EXPECT_TRUE(shell.events().empty());
  EXPECT_EQ(context.state->settings.lock()->theme, default_settings().theme);
}

TEST_F(SettingsCommandsTest, RecordingFolderIsCreatedAndAllowedEvenWhenTheUpdateIsRefused) {
  fs::path chosen = home.home() / "Recordings" / "Meetings";
  auto answer = update(json::to_compact(
      json::Json{{"recording_directory", chosen.string()}, {"meeting_live_transcription_enabled", true}}));
  // The live transcription flag gets the update refused, but the folder has been dealt with by
  // then: it exists and the shell has been told of it, while no settings file was written.
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(fs::is_directory(chosen));
  EXPECT_EQ(shell.asset_directories(), std::vector<fs::path>{chosen});
  EXPECT_FALSE(saved());

  // A file where the folder should be.
  test::write_file(home.home() / "blocked", "x");
  answer = update(json::to_compact(json::Json{{"recording_directory", (home.home() / "blocked" / "sub").string()}}));
  ASSERT_FALSE(answer.has_value());
  // `blocked` is a regular file, so nothing can be created beneath it and the system reports error
  // 20. Calling rfind with position 0 makes this a prefix test, which leaves open what follows the
  // system's message.
  EXPECT_EQ(answer.error().rfind("Could not use that recording folder: Not a directory (os error 20)", 0), 0u)
      << answer.error();

  answer = update(json::to_compact(json::Json{{"recording_directory", chosen.string()}, {"hide_dock_icon", true}}));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The folder now appears as a string where the defaults give null; back() picks the latest
  // event.
  EXPECT_EQ(shell.events_named("settings-changed").back().payload,
            json::to_compact(json::Json{{"meeting_live_transcription_enabled", false},
                                        {"hide_dock_icon", true},
                                        {"recording_directory", chosen.string()}}));
}

}  // namespace
}  // namespace qv::commands

namespace qv::test {
namespace {

class ModelAndMeetingPreferenceCommandsTest : public CommandTest {
 protected:
  // The defaults go in after the base set-up, so they are what each test starts from.
  void SetUp() override {
    CommandTest::SetUp();
    *context.state->settings.lock() = default_settings();
  }
};

TEST_F(ModelAndMeetingPreferenceCommandsTest, SettingsNoticeIsTakenOnce) {
  EXPECT_EQ(call("take_settings_notice", "{}").value(), json::Json(nullptr));
  *context.state->settings_notice.lock() = "Some settings could not be read and were reset to their defaults (theme).";
  EXPECT_EQ(call("take_settings_notice", "{}").value(),
            json::Json("Some settings could not be read and were reset to their defaults (theme)."));
  // Handing out the notice also clears it, so a second request finds null again.
  EXPECT_EQ(call("take_settings_notice", "{}").value(), json::Json(nullptr));
}

TEST_F(ModelAndMeetingPreferenceCommandsTest, SetModelAcceptsOnlyParakeet) {
  const std::string engine = "Parakeet is the transcription engine used by Quorvane";
  const std::string missing = "The transcription model is not downloaded";
  struct Row {
    const char* args;
    std::string error;
  };
  // The first row fails on the capital P alone, since its model name is accepted further down
  // without an engine type. The second has a valid engine type but a foreign model. The third
  // shows that a path-like name gets the same refusal and not the message about a missing model.
  for (const Row& row : {
           Row{R"({"model":"parakeet-tdt-0.6b-v3-quality","engineType":"Parakeet"})", engine},
           Row{R"({"model":"moonshine-base","engineType":"parakeet"})", engine},
           Row{R"({"model":"../../etc"})", engine},
           Row{R"({"engineType":"parakeet"})",
               "invalid args `model` for command `set_model`: command set_model missing required key model"},
           Row{R"({"model":"parakeet-tdt-0.6b-v3","engineType":1})",
               "invalid args `engineType` for command `set_model`: invalid type: integer `1`, expected a string"},
           // Absent or null engine type proceeds to the selection, which finds no model folder.
           Row{R"({"model":"parakeet-tdt-0.6b-v3-quality"})", missing},
           Row{R"({"model":"parakeet-tdt-0.6b-v3","engineType":null})", missing},
       }) {
    EXPECT_EQ(refusal("set_model", row.args), row.error) << row.args;
  }
  // Two matches the number of rows that get as far as the selection.
  EXPECT_EQ(shell.events_named("model-loading-failed").size(), 2u);
  // A row above asked for the quality variant; the failed selection left the stored choice alone.
  EXPECT_EQ(context.state->settings.lock()->model, "parakeet-tdt-0.6b-v3");

  *context.state->processing_slot.lock() = "m1";
  // The same model name was answered with the missing-model error above, so the check for running
  // work comes before the search for the model's folder.
  EXPECT_EQ(refusal("set_model", R"({"model":"parakeet-tdt-0.6b-v3"})"),
            "Change transcription models after recording and processing finish");
}

TEST_F(ModelAndMeetingPreferenceCommandsTest, MeetingPreferencesNeverTurnOnAutoSummary) {
  insert_meeting(db(), "m1");
  auto meeting = call("update_meeting_preferences",
                      R"({"id":"m1","templateId":"standup","transcriptionModel":"parakeet-tdt-0.6b-v3-quality",)"
                      R"("language":"de","autoSummary":true})");
  ASSERT_TRUE(meeting) << meeting.error();
  EXPECT_EQ((*meeting)["template_id"], "standup");
  EXPECT_EQ((*meeting)["transcription_model"], "parakeet-tdt-0.6b-v3-quality");
  EXPECT_EQ((*meeting)["language"], "de");
  // `true` was sent: the value is overruled without an error.
  EXPECT_EQ((*meeting)["auto_summary"], false);

  // Keys left out here count as null, so the earlier transcription model and language are cleared.
  // The command replaces the whole set of preferences and does not merge.
  meeting = call("update_meeting_preferences", R"({"id":"m1","templateId":null,"autoSummary":false})");
  ASSERT_TRUE(meeting) << meeting.error();
  EXPECT_TRUE((*meeting)["template_id"].is_null());
  EXPECT_TRUE((*meeting)["transcription_model"].is_null());
  EXPECT_TRUE((*meeting)["language"].is_null());

  const std::string lead = "invalid args `autoSummary` for command `update_meeting_preferences`: ";
  struct Row {
    const char* args;
    std::string error;
  };
  // `autoSummary` must be present and a boolean even though `true` has no effect, whereas the
  // template, model and language may be left out.
  for (const Row& row : {
           Row{R"({"id":"m1","transcriptionModel":"whisper","autoSummary":false})",
               "Parakeet is the transcription engine used by Quorvane"},
           Row{R"({"id":"nobody","autoSummary":false})", "Meeting not found"},
           Row{R"({"id":"m1"})", lead + "command update_meeting_preferences missing required key autoSummary"},
           Row{R"({"id":"m1","autoSummary":null})", lead + "invalid type: null, expected a boolean"},
           Row{R"({"id":"m1","language":["de"],"autoSummary":false})",
               "invalid args `language` for command `update_meeting_preferences`: invalid type: sequence, expected a "
               "string"},
       }) {
    EXPECT_EQ(refusal("update_meeting_preferences", row.args), row.error) << row.args;
  }

  // Arguments the command does not know are ignored.
  auto distribution = call("get_distribution", R"({"ignored":1})");
  ASSERT_TRUE(distribution);
  EXPECT_EQ(*distribution, "direct");
}

TEST_F(ModelAndMeetingPreferenceCommandsTest, AudioInputsAreTheServersMicrophones) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set (no test audio server)";
  auto inputs = call("get_audio_inputs");
  ASSERT_TRUE(inputs) << inputs.error();
  ASSERT_TRUE(inputs->is_array());
  int defaults = 0;
  bool microphone = false;
  for (const auto& input : *inputs) {
    ASSERT_EQ(input.size(), 2u) << input.dump();
    // Monitor sources, which play back an output's sound, must not be offered as microphones.
    EXPECT_EQ(input["name"].get<std::string>().find("Monitor"), std::string::npos) << input.dump();
    defaults += input["is_default"].get<bool>() ? 1 : 0;
    if (input["name"] == "Microphone") microphone = input["is_default"].get<bool>();
  }
  // The flag holds the microphone's own default mark, so this fails both when the device is
  // missing and when it is not the default. Together with the count below, it proves the
  // microphone is the sole default.
  EXPECT_TRUE(microphone) << inputs->dump();
  EXPECT_EQ(defaults, 1);

  // No audio server at all: an empty list, not an error.
  EnvOverride no_server("PULSE_SERVER", "unix:" + (dir / "no-such-socket").string());
  // The override names a socket path that does not exist in the test's directory, so no connection
  // can be made.
  inputs = call("get_audio_inputs");
  ASSERT_TRUE(inputs) << inputs.error();
  EXPECT_EQ(*inputs, json::Json::array());
}

}  // namespace
}  // namespace qv::test
