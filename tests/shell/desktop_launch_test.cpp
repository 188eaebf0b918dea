// Starting the desktop's programs without waiting, the main-loop hand-over that never runs work
// after its caller returned, and the package-install test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app/install_kind.hpp"
#include "app/support/log.hpp"
#include "shell/callback_guard.hpp"
#include "shell/desktop_launch.hpp"
#include "shell/main_thread_call.hpp"
#include "tests/support/test_support.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file_or_empty(const fs::path& path) { return fs::exists(path) ? read_file(path) : std::string(); }

TEST(DesktopLaunch, StartsTheFirstInstalledProgramWithItsArgumentsAsGiven) {
  TempDir dir;
  fs::path out = dir / "args";
  write_file(dir / "pavucontrol", "#!/bin/sh\nprintf '%s|' \"$@\" > '" + out.string() + "'\n");
  fs::permissions(dir / "pavucontrol", fs::perms::owner_all);
  EnvOverride path("PATH", dir.path().string());

  auto started = shell::start_first_installed_program(
      {{"gnome-control-center", "sound"}, {"pavucontrol", "--tab=3", "a b; $(touch x)"}, {"systemsettings"}});
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(*started);
  for (int i = 0; i < 200 && read_file_or_empty(out).empty(); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(read_file_or_empty(out), "--tab=3|a b; $(touch x)|");
  EXPECT_FALSE(fs::exists(fs::current_path() / "x"));

  EnvOverride empty("PATH", (dir / "nothing").string());
  EXPECT_EQ(shell::start_first_installed_program({{"pavucontrol"}}), Result<bool>(false));
}

// A loop that takes its posted work only after the caller gave up: the work must never run,
// since it may use the caller's locals.
TEST(MainThreadCall, WorkThatWasNotTakenInTimeNeverRunsLater) {
  std::function<void()> parked;
  auto ran = std::make_shared<std::atomic<int>>(0);
  {
    int local = 0;
    bool done = shell::run_and_wait([&](std::function<void()> posted) { parked = std::move(posted); },
                                    [&local, ran] {
                                      local = 1;
                                      ran->fetch_add(1);
                                    },
                                    20ms);
    EXPECT_FALSE(done);
  }
  ASSERT_TRUE(parked);
  parked();  // the loop gets to it after the caller's frame is gone
  EXPECT_EQ(ran->load(), 0);
}

TEST(MainThreadCall, WorkThatStartedIsWaitedForToTheEnd) {
  std::thread loop;
  std::promise<void> started;
  int local = 0;
  bool done = shell::run_and_wait(
      [&](std::function<void()> posted) {
        loop = std::thread(std::move(posted));
        started.get_future().wait();  // the caller starts waiting only once the work runs
      },
      [&local, &started] {
        started.set_value();
        std::this_thread::sleep_for(200ms);  // longer than the caller's patience
        local = 7;
      },
      20ms);
  EXPECT_TRUE(done);
  EXPECT_EQ(local, 7);
  loop.join();
}

// Work that throws on the loop: the loop's guard takes the exception (logged), and the caller
// is released rather than left waiting for an end that never comes.
TEST(MainThreadCall, WorkThatThrowsReleasesTheCallerAndIsLogged) {
  log::Capture capture;
  auto released = std::make_shared<std::atomic<bool>>(false);
  std::thread([released] {
    shell::run_and_wait(
        [](std::function<void()> posted) {
          std::thread([posted = std::move(posted)] { shell::guarded("Work on the main loop", posted); }).detach();
        },
        [] { throw std::out_of_range("stoi"); }, 10s);
    released->store(true);
  }).detach();
  EXPECT_TRUE(eventually([&] { return released->load(); }));
  // The guard writes its line on the posting thread after the caller was released: wait for it.
  EXPECT_TRUE(eventually([&] { return capture.contains(log::Level::Error, "quorvane", "Work on the main loop failed: stoi"); }));

  EXPECT_EQ(shell::guarded("Nothing", [] {}), std::nullopt);
  EXPECT_EQ(shell::guarded("Anything", [] { throw 7; }), std::optional<std::string>("an unknown failure"));
}

TEST(InstallKind, ProgramListedInThePackagesFiles) {
  TempDir dir;
  fs::create_directories(dir / "usr" / "bin");
  write_file(dir / "usr" / "bin" / "quorvane", "");
  fs::create_directory_symlink(dir / "usr" / "bin", dir / "bin");
  write_file(dir / "quorvane.list", "/.\n" + (dir / "usr").string() + "\n" + (dir / "usr" / "bin" / "quorvane").string() + "\n");
  write_file(dir / "other.list", (dir / "usr" / "bin" / "other").string() + "\n");
  EXPECT_TRUE(is_listed_in_package(dir / "bin" / "quorvane", {dir / "missing.list", dir / "quorvane.list"}));
  EXPECT_FALSE(is_listed_in_package(dir / "bin" / "quorvane", {dir / "other.list"}));
  EXPECT_FALSE(is_listed_in_package(dir / "usr" / "bin" / "quorvane", {}));
}

}  // namespace
}  // namespace qv::test
