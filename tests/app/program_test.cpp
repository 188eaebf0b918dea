// Starts the real program with a fresh home and checks what its first start leaves behind.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/settings_json.hpp"
#include "tests/support/test_support.hpp"

extern char** environ;

namespace qv {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RunningProgram {
 public:
  explicit RunningProgram(const fs::path& program) {
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~RunningProgram() { stop(); }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // True while the process has not ended.
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return false;
    }
    return r == 0;
  }
  void stop() {
    if (!running()) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && running(); ++i) std::this_thread::sleep_for(50ms);
    if (running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

TEST(Program, FirstStartCreatesSettingsFoldersAndLog) {
  const fs::path program = test::build_dir() / "quorvane";
  if (!fs::exists(program)) GTEST_SKIP() << "the program is not built at " << program;
  test::TempHome home;
  const fs::path settings = home.local_data() / "quorvane" / "settings.json";
  const fs::path data = home.local_data() / "quorvane";
  const fs::path models = home.local_data() / "corvind" / "models";
  const fs::path log_file = home.home() / ".local/state/quorvane/logs/quorvane.log";

  // A bus of its own (none): the program must not meet another test's instance through the
  // single-instance check of a shared session bus.
  test::EnvOverride no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.home() / "no-bus").string());
  RunningProgram run(program);
  ASSERT_TRUE(run.started());
  auto all_there = [&] {
    return fs::exists(settings) && fs::is_directory(data / "meetings") && fs::is_directory(models) &&
           test::read_file(log_file).find("Configured transcription model is not downloaded yet") !=
               std::string::npos;
  };
  test::eventually(all_there);
  // With a display the program shows its window and keeps running until it is told to end.
  const bool has_display = std::getenv("DISPLAY") != nullptr;
  if (has_display) {
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(run.running());
  }
  run.stop();

  EXPECT_EQ(test::read_file(settings), settings_to_pretty(default_settings()));
  EXPECT_TRUE(fs::is_directory(data / "meetings"));
  EXPECT_TRUE(fs::is_directory(models));
  const std::string log = test::read_file(log_file);
  EXPECT_NE(log.find("][WARN][quorvane] Configured transcription model is not downloaded yet\n"), std::string::npos)
      << log;
}

// The speech runtime and the audio decoders are opened when first needed: a launch that shows
// the window maps neither.
TEST(Program, ALaunchLoadsNeitherTheSpeechRuntimeNorTheAudioDecoders) {
  const fs::path program = test::build_dir() / "quorvane";
  if (!fs::exists(program)) GTEST_SKIP() << "the program is not built at " << program;
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
  test::TempHome home;
  const fs::path log_file = home.home() / ".local/state/quorvane/logs/quorvane.log";
  test::EnvOverride no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.home() / "no-bus").string());
  RunningProgram run(program);
  ASSERT_TRUE(run.started());
  // The window is shown once the set-up hook has run.
  ASSERT_TRUE(test::eventually(
      [&] { return test::read_file(log_file).find("Main window restore requested") != std::string::npos; }));
  ASSERT_TRUE(run.running());
  const std::string maps = test::read_file(fs::path("/proc") / std::to_string(run.pid()) / "maps");
  ASSERT_NE(maps.find("libgtk-3"), std::string::npos) << "the mappings were not read";
  EXPECT_EQ(maps.find("libonnxruntime"), std::string::npos);
  EXPECT_EQ(maps.find("libavcodec"), std::string::npos);
  EXPECT_EQ(maps.find("libavformat"), std::string::npos);
  run.stop();
}

// A shortcut in settings.json that names no key (here a function key number too large for any
// integer) is refused when the page registers it at start; the program stays up.
TEST(Program, AShortcutNamingNoKeyIsRefusedAndTheProgramStaysUp) {
  const fs::path program = test::build_dir() / "quorvane";
  if (!fs::exists(program)) GTEST_SKIP() << "the program is not built at " << program;
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
  test::TempHome home;
  Settings settings = default_settings();
  settings.record_shortcut = "F99999999999";
  test::write_file(home.local_data() / "quorvane" / "settings.json", settings_to_pretty(settings));
  const fs::path log_file = home.home() / ".local/state/quorvane/logs/quorvane.log";
  test::EnvOverride no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.home() / "no-bus").string());
  RunningProgram run(program);
  ASSERT_TRUE(run.started());
  const std::string refused = "A global shortcut was refused: Unknown key F99999999999 in the shortcut F99999999999";
  test::eventually([&] { return test::read_file(log_file).find(refused) != std::string::npos || !run.running(); });
  EXPECT_TRUE(run.running()) << test::read_file(log_file);
  EXPECT_NE(test::read_file(log_file).find(refused), std::string::npos);
  run.stop();
}

}  // namespace
}  // namespace qv
