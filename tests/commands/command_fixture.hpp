#pragma once
// Commands run through the dispatcher against a real library file in a temporary home.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "storage/meeting_database.hpp"
#include "tests/storage/storage_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace qv::test {

// The temporary files an export left in a folder (a finished or failed export leaves none).
inline std::vector<std::string> temporary_files(const std::filesystem::path& in) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(in)) {
    if (entry.path().extension() == ".part") names.push_back(entry.path().filename().string());
  }
  return names;
}

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_meeting_database(dir / "meetings.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_FALSE(opened->library_error) << *opened->library_error;
    context.shell = &shell;
    context.state = std::make_shared<AppState>();
    context.state->meeting_store.lock()->connection = std::move(opened->connection);
  }

  // Runs a command by name and waits for its answer (task commands answer from their pool):
  // the answer's JSON value, or the error text.
  Result<json::Json> call(const std::string& name, const std::string& args = "{}") {
    return call_with(name, json::Json::parse(args));
  }

  // As call(), with arguments that JSON text cannot carry (bytes that are not UTF-8).
  Result<json::Json> call_with(const std::string& name, json::Json args) {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<Result<std::string>> answer;
    commands::InvokeCall invoke;
    invoke.command = name;
    invoke.arguments = std::move(args);
    invoke.responder = std::make_shared<commands::Responder>([&](Result<std::string> r) {
      std::lock_guard lock(mutex);
      answer = std::move(r);
      answered.notify_all();
    });
    EXPECT_TRUE(commands::invoke_handler(std::move(invoke), context)) << name;
    std::unique_lock lock(mutex);
    answered.wait(lock, [&] { return answer.has_value(); });
    if (!*answer) return fail(answer->error());
    return json::Json::parse(answer->value());
  }

  // The error text of a call that must fail.
  std::string refusal(const std::string& name, const std::string& args = "{}") {
    auto answer = call(name, args);
    EXPECT_FALSE(answer.has_value()) << name << " " << args << " answered " << (answer ? answer->dump() : "");
    return answer ? std::string() : answer.error();
  }

  Database& db() { return context.state->meeting_store.lock()->connection; }
  std::string scalar(const std::string& sql) { return test::scalar(db(), sql); }

  TempHome home;
  TempDir dir;
  RecordingShell shell;
  commands::CommandContext context;
};

}  // namespace qv::test
