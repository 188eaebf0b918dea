// Replays every command the page sent in the page tests (recorded by tests/ui/harness.mjs under
// ui-tests/commands/ in the build folder) through the real dispatcher: each must be a known
// command whose arguments the dispatcher reads without refusal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "tests/commands/command_fixture.hpp"

namespace qv::test {
namespace {

// Commands the page calls whose bodies are not in this build's command table yet.
const std::set<std::string> kNotYetRegistered = {
    "get_distribution", "get_audio_inputs",  "list_models",        "get_calendar_integration_status",
    "get_outlook_calendar_status", "list_processing_jobs", "check_permissions", "log_ui_diagnostic",
    "get_update_status", "open_meeting_folder",
};

struct Recorded {
  std::string command;
  std::string args;
  bool operator<(const Recorded& o) const { return std::tie(command, args) < std::tie(o.command, o.args); }
};

std::set<Recorded> recorded_calls() {
  std::set<Recorded> calls;
  auto dir = build_dir() / "ui-tests" / "commands";
  if (!std::filesystem::is_directory(dir)) return calls;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto value = json::Json::parse(line);
      calls.insert({value.at("command").get<std::string>(), value.at("args").dump()});
    }
  }
  return calls;
}

class PageCommands : public CommandTest {};

TEST_F(PageCommands, EveryCommandThePageSendsIsKnownAndItsArgumentsAreRead) {
  auto calls = recorded_calls();
  ASSERT_FALSE(calls.empty()) << "no commands recorded: run the page tests first";
  std::set<std::string> names;
  for (const auto& call : calls) names.insert(call.command);
  for (const auto& name : {"get_settings", "is_meeting_recording", "start_meeting_recording"}) {
    EXPECT_TRUE(names.contains(name)) << name << " was never sent";
  }
  for (const auto& [command, args] : calls) {
    if (kNotYetRegistered.contains(command)) continue;
    ASSERT_NE(commands::command_table().find(command), nullptr) << "unknown command " << command;
    auto answer = call(command, args);
    if (!answer) {
      EXPECT_EQ(answer.error().rfind("invalid args", 0), std::string::npos)
          << command << " " << args << " was refused: " << answer.error();
    }
  }
}

}  // namespace
}  // namespace qv::test
