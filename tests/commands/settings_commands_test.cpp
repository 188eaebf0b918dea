#include <gtest/gtest.h>

#include <filesystem>

#include "app/settings_json.hpp"
#include "app/settings_store.hpp"
#include "commands/dispatcher.hpp"
#include "tests/support/test_support.hpp"

namespace qv::commands {
namespace {

namespace fs = std::filesystem;

class SettingsCommandsTest : public ::testing::Test {
 protected:
  SettingsCommandsTest() {
    context.shell = &shell;
    context.state = std::make_shared<AppState>();
    *context.state->settings.lock() = default_settings();
  }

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
  EXPECT_FALSE(answer->contains("not_a_setting"));
  EXPECT_EQ(context.state->settings.lock()->theme, "dark");
  auto stored = settings_from_str(test::read_file(settings_path()));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->theme, "dark");
  auto events = shell.events_named("settings-changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload,
            R"({"meeting_live_transcription_enabled":false,"hide_dock_icon":false,"recording_directory":null})");

  // get_settings answers the settings in force.
  std::optional<Result<std::string>> got;
  InvokeCall call;
  call.command = "get_settings";
  call.responder = std::make_shared<Responder>([&](Result<std::string> r) { got = std::move(r); });
  invoke_handler(std::move(call), context);
  EXPECT_EQ(got->value(), settings_to_compact(*context.state->settings.lock()));
}

TEST_F(SettingsCommandsTest, RefusalsChangeNothing) {
  struct Row {
    const char* updates;
    const char* error;
  };
  for (const Row& row : {
           Row{"[1]", "Settings updates must be an object"},
           Row{"null", "Settings updates must be an object"},
           Row{R"({"meeting_live_transcription_enabled":true})", "Quorvane transcribes saved audio after recording stops"},
           Row{R"({"speaker_detection_enabled":false,"ai_meeting_titles_enabled":true})",
               "Automatic speaker labeling and local AI notes are no longer available"},
           Row{R"({"recording_directory":"  \t"})", "Choose a valid recording folder"},
           Row{R"({"audio_retention_count":"five"})",
               "Invalid settings: invalid type: string \"five\", expected u32"},
       }) {
    auto answer = update(row.updates);
    ASSERT_FALSE(answer.has_value()) << row.updates;
    EXPECT_EQ(answer.error(), row.error);
  }
  EXPECT_FALSE(saved());
  EXPECT_TRUE(shell.events().empty());
  EXPECT_EQ(context.state->settings.lock()->theme, default_settings().theme);
}

TEST_F(SettingsCommandsTest, RecordingFolderIsCreatedAndAllowedEvenWhenTheUpdateIsRefused) {
  fs::path chosen = home.home() / "Recordings" / "Meetings";
  auto answer = update(json::to_compact(
      json::Json{{"recording_directory", chosen.string()}, {"meeting_live_transcription_enabled", true}}));
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(fs::is_directory(chosen));
  EXPECT_EQ(shell.asset_directories(), std::vector<fs::path>{chosen});
  EXPECT_FALSE(saved());

  // A file where the folder should be.
  test::write_file(home.home() / "blocked", "x");
  answer = update(json::to_compact(json::Json{{"recording_directory", (home.home() / "blocked" / "sub").string()}}));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().rfind("Could not use that recording folder: Not a directory (os error 20)", 0), 0u)
      << answer.error();

  answer = update(json::to_compact(json::Json{{"recording_directory", chosen.string()}, {"hide_dock_icon", true}}));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(shell.events_named("settings-changed").back().payload,
            json::to_compact(json::Json{{"meeting_live_transcription_enabled", false},
                                        {"hide_dock_icon", true},
                                        {"recording_directory", chosen.string()}}));
}

}  // namespace
}  // namespace qv::commands
