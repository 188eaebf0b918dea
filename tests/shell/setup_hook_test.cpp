/*
 * Runs the application's setup hook against a real meeting database in a temporary home, with a
 * shell that records what it is asked to do. Each test fills the database and settings first, then
 * calls setup_app and compares the job states, the asset folders and the order of the shell steps.
 * The order matters, because a failing step ends the hook and leaves the earlier ones done. The
 * last test swaps in a shell with a real asset scope and also imports a recording, to see which
 * files the page could then play.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/data_folders.hpp"
#include "app/setup_hook.hpp"
#include "audio/audio_import.hpp"
#include "audio/wav_file.hpp"
#include "shell/asset_scope.hpp"
#include "storage/meeting_database.hpp"
#include "storage/meeting_queries.hpp"
#include "tests/support/test_support.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records the order of the shell steps and can be told to fail one.
class StepShell : public test::RecordingShell {
 public:
  Status set_main_window_skip_taskbar(bool hide) override {
    // The step is noted before the failure is given, so a failed step still shows in the list.
    steps.push_back(hide ? "skip_taskbar(true)" : "skip_taskbar(false)");
    if (fail_taskbar) return fail("The main window is not available yet");
    return ok();
  }
  Status build_main_tray() override {
    steps.push_back("tray");
    if (fail_tray) return fail("Failed to build the tray icon");
    return ok();
  }
  void restore_main_window() override {
    steps.push_back("restore");
    // The base class keeps its own record of restores, which restore_count reads, so the override
    // has to pass the call on.
    RecordingShell::restore_main_window();
  }
  std::vector<std::string> steps;
  bool fail_taskbar = false;
  bool fail_tray = false;
};

class SetupHookTest : public ::testing::Test {
 protected:
  SetupHookTest() {
    auto opened = open_meeting_database(home.local_data() / "quorvane" / "meetings.sqlite3");
    EXPECT_TRUE(opened.has_value());
    // The hook and the helpers below reach the database through this connection in the state, so
    // it must be in place before any of them runs.
    state.meeting_store.lock()->connection = std::move(opened->connection);
  }

  void add_meeting(const std::string& id, const std::string& mic, const std::string& system) {
    // The lock lasts until the method returns, so a test holds none when it calls setup_app.
    auto store = state.meeting_store.lock();
    ASSERT_TRUE(insert_recording_meeting(store->connection, id, "Sync", "2026-01-01T10:00:00+00:00", mic, system));
  }
  void add_job(const std::string& meeting, const std::string& kind, const std::string& status) {
    auto store = state.meeting_store.lock();
    auto st = store->connection.prepare(
        "INSERT INTO processing_jobs (id, meeting_id, kind, status, error, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, NULL, 'c', 'u')");
    ASSERT_TRUE(st.has_value());
    // The id joins meeting and kind, so one meeting can have a job of each kind and job_statuses
    // prints "a:transcription=running".
    st->bind(1, meeting + ":" + kind).bind(2, meeting).bind(3, kind).bind(4, status);
    ASSERT_TRUE(st->run());
  }
  std::vector<std::string> job_statuses() {
    auto store = state.meeting_store.lock();
    // Sorting by id makes the list independent of the order in which the rows were added.
    auto st = store->connection.prepare("SELECT id || '=' || status FROM processing_jobs ORDER BY id");
    std::vector<std::string> out;
    while (st && st->step().value_or(false)) out.push_back(st->text(0).value_or(""));
    return out;
  }

  // Declared first, so the temporary home exists before the state is built and outlasts it.
  test::TempHome home;
  AppState state;
  StepShell shell;
};

TEST_F(SetupHookTest, MarksUnfinishedJobsAndOpensTheRecordingsFolders) {
  // Both tracks lie in one meeting folder, and that folder lies in /data/rec. Meetings "a" and "b"
  // therefore give three folders: /data/rec once and one for each meeting.
  add_meeting("a", "/data/rec/2026-01-01 1000 A/microphone.wav", "/data/rec/2026-01-01 1000 A/system-audio.wav");
  add_meeting("b", "/data/rec/2026-01-02 1000 B/microphone.wav", "");  // same recordings folder
  add_meeting("c", "microphone.wav", "meeting/system-audio.wav");       // bare names: skipped
  // Jobs that were running or queued become interrupted; completed and failed ones keep their
  // status.
  add_job("a", "transcription", "running");
  add_job("b", "transcription", "queued");
  add_job("c", "transcription", "completed");
  add_job("a", "speakers", "failed");
  state.settings.lock()->recording_directory = "/srv/chosen";

  ASSERT_TRUE(setup_app(shell, state, SetupBackgroundWork{}));

  EXPECT_EQ(job_statuses(), (std::vector<std::string>{"a:speakers=failed", "a:transcription=interrupted",
                                                      "b:transcription=interrupted", "c:transcription=completed"}));
  // Each folder is asked for once, however many tracks and meetings share it.
  EXPECT_EQ(shell.asset_directories(),
            (std::vector<fs::path>{app_data_dir() / "meetings", "/srv/chosen", "/data/rec",
                                   "/data/rec/2026-01-01 1000 A", "/data/rec/2026-01-02 1000 B"}));
  // The window is restored last, after the taskbar setting and the tray have succeeded.
  EXPECT_EQ(shell.steps, (std::vector<std::string>{"skip_taskbar(false)", "tray", "restore"}));
}

TEST_F(SetupHookTest, StartsTheBackgroundWork) {
  state.settings.lock()->hide_dock_icon = true;
  // The work may still be running on other threads when setup_app returns, hence the atomic
  // counters and the wait below.
  std::atomic<int> synced{0}, checked{0}, looped{0}, watched{0};
  SetupBackgroundWork work;
  work.sync_meeting_folders = [&](AppState&, ShellPort&) { ++synced; };
  work.startup_update_check = [&](ShellPort&) { ++checked; };
  work.update_check_loop = [&](ShellPort&) { ++looped; };
  work.is_packaged_install = [] { return true; };  // a packaged install gets no periodic check
  work.model_idle_watcher = [&](AppState&, ShellPort&) { ++watched; };
  ASSERT_TRUE(setup_app(shell, state, work));
  // hide_dock_icon reaches the shell as the argument of the first step.
  EXPECT_EQ(shell.steps.front(), "skip_taskbar(true)");
  // The wait leaves out the periodic check, which must not run. The sum only says when to look;
  // the single counters then show that each piece of work ran exactly once.
  test::eventually([&] { return synced + checked + watched >= 3; });
  EXPECT_EQ(synced.load(), 1);
  EXPECT_EQ(checked.load(), 1);
  EXPECT_EQ(watched.load(), 1);
  EXPECT_EQ(looped.load(), 0);
}

TEST_F(SetupHookTest, FailuresEndTheHookAndKeepWhatWasDone) {
  add_meeting("a", "/data/rec/m/microphone.wav", "/data/rec/m/system-audio.wav");
  add_job("a", "transcription", "running");
  shell.fail_taskbar = true;
  auto result = setup_app(shell, state, SetupBackgroundWork{});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "The main window is not available yet");
  // The failed taskbar step ends the hook: neither the tray nor the restore is tried.
  EXPECT_EQ(shell.steps, (std::vector<std::string>{"skip_taskbar(false)"}));
  // The jobs are marked before the window is touched, so that change stays although the hook
  // failed.
  EXPECT_EQ(job_statuses(), (std::vector<std::string>{"a:transcription=interrupted"}));

  shell.fail_taskbar = false;
  shell.fail_tray = true;
  shell.steps.clear();
  // A second run on the same state gets past the taskbar and stops at the tray.
  result = setup_app(shell, state, SetupBackgroundWork{});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Failed to build the tray icon");
  // Counts over both runs: the window is not restored after either failure.
  EXPECT_EQ(shell.restore_count(), 0);
}

// A shell whose asset folders go into a real scope, as the desktop shell's do.
class ScopedShell : public test::RecordingShell {
 public:
  Status allow_asset_directory(const fs::path& folder, bool recursive) override {
    (void)RecordingShell::allow_asset_directory(folder, recursive);
    // The caller gets the scope's own answer and not the base class's, so setup_app and the import
    // see what the scope really decided.
    return scope.allow(folder, recursive);
  }
  shell::AssetScope scope;
};

// The home folder as the recordings folder: the scope never takes it whole, yet every meeting's
// audio plays, stored or newly imported, and nothing else in the home folder does.
TEST_F(SetupHookTest, MeetingsInAFolderTooWideToAllowStillPlay) {
  const fs::path stored = home.home() / "2026-01-01 1000 Sync";
  fs::create_directories(stored);
  test::write_file(stored / "microphone.wav", "RIFF");
  test::write_file(home.home() / "secret.txt", "secret");
  fs::create_directories(home.home() / "elsewhere");
  test::write_file(home.home() / "elsewhere" / "meeting.wav", "RIFF");
  add_meeting("a", (stored / "microphone.wav").string(), "");
  state.settings.lock()->recording_directory = home.home().string();

  ScopedShell scoped;
  ASSERT_TRUE(setup_app(scoped, state, SetupBackgroundWork{}));
  // This file can only resolve through an entry for its own meeting folder, since the home folder
  // as a whole is not allowed.
  EXPECT_TRUE(scoped.scope.resolve((stored / "microphone.wav").string()).has_value());

  // The source lies directly in the home folder. The import must make its own copy playable
  // without opening this file, which is checked below.
  auto source = home.home() / "call.wav";
  {
    auto writer = WavWriter::create(source, 16000);
    ASSERT_TRUE(writer);
    // One second of sound at 16000 samples a second.
    std::vector<std::int16_t> tone(16000);
    // A sawtooth that repeats every 40 samples, 400 times a second, and runs from -8000 to 39 *
    // 400 - 8000 = 7600. The subtraction is done in size_t and wraps below zero; the cast to 16
    // bits brings the negative value back.
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<std::int16_t>((i % 40) * 400 - 8000);
    ASSERT_TRUE(writer->write_samples(tone.data(), tone.size()));
    ASSERT_TRUE(writer->finalize());
  }
  auto imported = import_audio_worker(state, scoped, source);
  ASSERT_TRUE(imported) << imported.error();
  ASSERT_TRUE(imported->mixed_audio_path);
  // The import has to allow the new meeting's folder itself, because setup_app ran before that
  // folder existed.
  EXPECT_TRUE(scoped.scope.resolve(*imported->mixed_audio_path).has_value());

  for (fs::path refused : {home.home() / "secret.txt", home.home() / "elsewhere" / "meeting.wav", source}) {
    EXPECT_FALSE(scoped.scope.resolve(refused.string()).has_value()) << refused;
  }
  // Meetings under an allowed recordings folder add no entries of their own.
  ScopedShell plain;
  // Without a chosen folder the hook does not ask for the home folder this time.
  state.settings.lock()->recording_directory.reset();
  // Allowed before the hook runs and with its subfolders, so meeting "b", which lies below it, is
  // already covered.
  ASSERT_TRUE(plain.scope.allow(home.home() / "rec", true));
  add_meeting("b", (home.home() / "rec" / "2026-01-02 1000 B" / "microphone.wav").string(), "");
  ASSERT_TRUE(setup_app(plain, state, SetupBackgroundWork{}));
  EXPECT_EQ(plain.scope.size(), 4u);  // rec, the data folder's meetings, the home folder's two meetings
}

}  // namespace
}  // namespace qv
