// The speech runtime's own telemetry stays off in every program that opens it through the
// loader: a separate program (runtime_probe) opens a session with a fresh home, whatever the
// environment it was started with says, and must leave nothing behind.
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "model_fixtures.hpp"
#include "tests/support/test_support.hpp"

namespace qv {
namespace {
namespace fs = std::filesystem;

struct ProbeRun {
  pid_t pid = -1;
  int exit_code = -1;
};

ProbeRun run_probe(const fs::path& model, const std::vector<std::string>& environment) {
  std::string program = RUNTIME_PROBE;
  std::string argument = model.string();
  char* argv[] = {program.data(), argument.data(), nullptr};
  std::vector<std::string> entries = environment;
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  ProbeRun run;
  if (posix_spawn(&run.pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return run;
  int status = 0;
  if (waitpid(run.pid, &status, 0) == run.pid && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

std::vector<std::string> files_under(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) found.push_back(entry.path().string());
  return found;
}

TEST(RuntimeTelemetry, AProgramThatOpensASessionWritesNoDeviceIdNoEventQueueAndNoDebugLog) {
  const fs::path model = test::generated_models() / "silero.onnx";
  // The variable as the user's environment may have it: absent, or set to leave telemetry on.
  for (std::optional<std::string> inherited : {std::optional<std::string>{}, std::optional<std::string>{"0"},
                                               std::optional<std::string>{""}}) {
    SCOPED_TRACE(inherited ? fmt::format("ORT_DISABLE_TELEMETRY='{}'", *inherited) : "no ORT_DISABLE_TELEMETRY");
    test::TempDir home;
    std::vector<std::string> environment = {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin"};
    if (inherited) environment.push_back("ORT_DISABLE_TELEMETRY=" + *inherited);
    ProbeRun run = run_probe(model, environment);
    ASSERT_GT(run.pid, 0);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(files_under(home.path()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(fmt::format("/tmp/mat-debug-{}.log", run.pid)));
  }
}

}  // namespace
}  // namespace qv
