#include <gtest/gtest.h>

#include <sys/mount.h>
#include <thread>

#include "app/app_state.hpp"
#include "app/support/json.hpp"
#include "app/support/log.hpp"
#include "audio/recorder.hpp"
#include "audio/wav_file.hpp"
#include "storage/meeting_database.hpp"
#include "storage/meeting_queries.hpp"
#include "storage/record_json.hpp"
#include "tests/audio/fake_capture.hpp"
#include "tests/support/test_support.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

class Recorder : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_meeting_database(home.local_data() / "quorvane" / "meetings.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    app.meeting_store.lock()->connection = std::move(opened->connection);
    app.settings.lock()->recording_directory = (root / "rec").string();
    mic = std::make_shared<test::FakeDevice>(test::FakeDeviceScript{.name = "Desk Mic", .config = {1, 44100, SampleFormat::F32}});
    backend->devices = {mic};
    backend->default_device = mic;
    set_capture_backend(backend);
  }
  void TearDown() override {
    backend->release_hang = true;
    auto store = app.meeting_store.lock();
    if (store->recording) (void)finish_meeting_recording(*store, app);
    set_capture_backend(nullptr);
  }

  std::optional<std::string> row_status(const std::string& id) {
    auto store = app.meeting_store.lock();
    auto m = get_meeting(store->connection, id);
    return m ? std::optional<std::string>(m->status) : std::nullopt;
  }
  std::size_t meeting_rows() {
    auto store = app.meeting_store.lock();
    return load_meetings(store->connection).size();
  }

  test::TempHome home;
  test::TempDir root;
  AppState app;
  test::RecordingShell shell;
  std::shared_ptr<test::FakeBackend> backend = std::make_shared<test::FakeBackend>();
  std::shared_ptr<test::FakeDevice> mic;
};

TEST_F(Recorder, StartAndStopMakeTwoTracksACheckAndAProcessingMeeting) {
  backend->loopback.packets.push_back({std::vector<float>(960, 0.5f)});
  const auto test_began = std::chrono::steady_clock::now();
  auto started = record_start_worker(app, shell, std::string("  Weekly sync "), std::string("Desk Mic"));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->status, "recording");
  EXPECT_EQ(started->title, "Weekly sync");
  EXPECT_EQ(started->started_at, started->created_at);
  EXPECT_TRUE(app.recording_active->load());
  EXPECT_EQ(shell.tray_states(), std::vector<TrayState>{TrayState::Recording});
  // The meeting's own folder plays whatever the scope makes of the recordings folder.
  EXPECT_EQ(shell.asset_directories(), std::vector<std::filesystem::path>{
                                           std::filesystem::path(started->microphone_path).parent_path()});
  auto events = shell.events_named("meeting-state-changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, serialize_meeting(*started));
  {
    auto store = app.meeting_store.lock();
    auto row = get_meeting(store->connection, started->id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "recording");
    EXPECT_EQ(row->started_at, started->started_at);
    EXPECT_EQ(row->created_at, started->started_at);
  }
  auto folder = std::filesystem::path(started->microphone_path).parent_path();
  EXPECT_EQ(folder.parent_path(), root / "rec");
  EXPECT_TRUE(folder.filename().string().ends_with(" Weekly sync"));

  mic->last_stream->deliver_f32(std::vector<float>(4410, 0.25f));
  std::this_thread::sleep_for(300ms);

  log::Capture logs;
  Result<Meeting> stopped = fail(std::string());
  {
    auto store = app.meeting_store.lock();
    stopped = finish_meeting_recording(*store, app);
    EXPECT_FALSE(app.recording_active->load());  // cleared before the store is released
  }
  const double test_took = std::chrono::duration<double>(std::chrono::steady_clock::now() - test_began).count();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->status, "processing");
  EXPECT_EQ(stopped->mixed_audio_path, (folder / "meeting.wav").string());
  // From the start to the stop: at least the pause above, at most what the test itself took.
  EXPECT_GE(stopped->duration_seconds, 0.3);
  EXPECT_LE(stopped->duration_seconds, test_took);
  EXPECT_TRUE(logs.contains(log::Level::Info, "quorvane::meeting", "Meeting tracks finalized (mic=44100Hz, system=48000Hz)"));

  auto mic_track = WavReader::open(folder / "microphone.wav");
  auto sys_track = WavReader::open(folder / "system-audio.wav");
  ASSERT_TRUE(mic_track && sys_track);
  EXPECT_EQ(mic_track->sample_rate(), 44100u);
  EXPECT_EQ(sys_track->sample_rate(), 48000u);
  // Both tracks follow the recording's wall clock.
  EXPECT_NEAR(mic_track->sample_count() / 44100.0, stopped->duration_seconds, 0.6);
  EXPECT_NEAR(sys_track->sample_count() / 48000.0, stopped->duration_seconds, 0.6);

  auto store = app.meeting_store.lock();
  EXPECT_EQ(get_meeting(store->connection, stopped->id)->status, "processing");
  auto stmt = store->connection.prepare("SELECT receipt FROM recording_checks WHERE meeting_id = ?1");
  stmt->bind(1, stopped->id);
  ASSERT_TRUE(*stmt->step());
  auto check = parse_recording_check(*stmt->text(0));
  ASSERT_TRUE(check) << check.error();
  ASSERT_TRUE(check->microphone && check->system);
  EXPECT_TRUE(check->microphone->sound_detected);
  EXPECT_TRUE(check->microphone->finalized);
  EXPECT_FALSE(check->microphone->had_errors);
  EXPECT_TRUE(check->system->sound_detected);
  EXPECT_NEAR(check->system->written_seconds, sys_track->sample_count() / 48000.0, 1e-9);
  EXPECT_FALSE(store->recording);
}

TEST_F(Recorder, SystemAudioFailureReleasesTheMicrophoneAndLeavesNoRow) {
  backend->loopback.open_error = "No active speaker or headset is available: there is no default output device";
  auto started = record_start_worker(app, shell, std::nullopt, std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "System audio could not start: No active speaker or headset is available: there is no default output device");
  EXPECT_FALSE(app.recording_active->load());
  EXPECT_EQ(mic->live_streams->load(), 0);
  EXPECT_EQ(meeting_rows(), 0u);
  EXPECT_TRUE(shell.tray_states().empty());
  EXPECT_TRUE(shell.events().empty());
  // The refused start leaves no folder behind.
  EXPECT_TRUE(std::filesystem::is_empty(root / "rec"));

  // A new start is possible afterwards.
  backend->loopback.open_error.reset();
  auto again = record_start_worker(app, shell, std::string("Retry"), std::nullopt);
  ASSERT_TRUE(again) << again.error();
}

TEST_F(Recorder, RefusalsAndTheirFlags) {
  auto first = record_start_worker(app, shell, std::string("One"), std::nullopt);
  ASSERT_TRUE(first);
  auto second = record_start_worker(app, shell, std::string("Two"), std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "A meeting is already being recorded");
  EXPECT_TRUE(app.recording_active->load());
  {
    auto store = app.meeting_store.lock();
    ASSERT_TRUE(finish_meeting_recording(*store, app));
    auto none = finish_meeting_recording(*store, app);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "No meeting is currently recording");
  }

  mic->last_stream = nullptr;
  backend->default_device = nullptr;
  auto no_mic = record_start_worker(app, shell, std::nullopt, std::nullopt);
  ASSERT_FALSE(no_mic);
  EXPECT_EQ(no_mic.error(), "No microphone is available");
  EXPECT_FALSE(app.recording_active->load());

  app.meeting_store.lock()->library_error = "Failed to open meeting library: disk I/O error";
  auto broken = record_start_worker(app, shell, std::nullopt, std::string("Desk Mic"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "Failed to open meeting library: disk I/O error");
}

TEST_F(Recorder, StartEndsAMicrophoneTestAndBlankFolderSettingUsesTheDataFolder) {
  app.settings.lock()->recording_directory = "   ";
  struct Marker final : MicTest {
    std::shared_ptr<bool> gone;
    ~Marker() override { *gone = true; }
    std::shared_ptr<LevelCell> level_cell() const override { return nullptr; }
  };
  auto gone = std::make_shared<bool>(false);
  auto marker = std::make_unique<Marker>();
  marker->gone = gone;
  *app.mic_test_stream.lock() = std::move(marker);
  auto started = record_start_worker(app, shell, std::nullopt, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(*gone);
  EXPECT_TRUE(started->title.starts_with("Meeting \xC2\xB7 "));
  EXPECT_EQ(std::filesystem::path(started->microphone_path).parent_path().parent_path(),
            home.local_data() / "quorvane" / "meetings");
}

TEST_F(Recorder, FailedInsertUndoesTheStart) {
  {
    auto store = app.meeting_store.lock();
    ASSERT_TRUE(store->connection.execute(
        "CREATE TRIGGER no_insert BEFORE INSERT ON meetings BEGIN SELECT RAISE(ABORT, 'disk is full'); END"));
  }
  auto started = record_start_worker(app, shell, std::nullopt, std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Failed to save meeting: disk is full");
  EXPECT_FALSE(app.recording_active->load());
  EXPECT_EQ(mic->live_streams->load(), 0);
  EXPECT_FALSE(app.meeting_store.lock()->recording);
  EXPECT_TRUE(std::filesystem::is_empty(root / "rec"));
}

// A file system that refuses the first bytes of a track (full, or over a size limit): the start
// is refused and the folder it made is gone again, with the empty track in it.
TEST_F(Recorder, AStartWhoseTrackCannotBeWrittenLeavesNoFolder) {
  auto started = test::with_file_size_limit(
      16, [&] { return record_start_worker(app, shell, std::string("Full"), std::nullopt); });
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("Failed to create audio track ")) << started.error();
  EXPECT_TRUE(std::filesystem::is_empty(root / "rec"));
  EXPECT_EQ(meeting_rows(), 0u);
}

// A real full file system (a small tmpfs as the recordings folder, where mounting is allowed): the
// track fills it, the stop answers "No space left on device", and the row leaves `recording`.
TEST_F(Recorder, AFullDiskEndsTheRecordingAtTheStop) {
  const auto rec = root / "rec";
  std::filesystem::create_directories(rec);
  if (::mount("tmpfs", rec.c_str(), "tmpfs", 0, "size=96k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{rec};
  auto started = record_start_worker(app, shell, std::string("Full"), std::nullopt);
  ASSERT_TRUE(started) << started.error();
  auto counters = app.meeting_store.lock()->recording->microphone_writer.counters;
  for (int i = 0; i < 4 && !counters->write_failed.load(); ++i) {
    mic->last_stream->deliver_f32(std::vector<float>(44100, 0.25f));  // 88 KB a second of audio
    test::eventually([&] { return counters->write_failed.load(); }, std::chrono::seconds(2));
  }
  ASSERT_TRUE(counters->write_failed.load());
  Result<Meeting> stopped = fail(std::string());
  {
    auto store = app.meeting_store.lock();
    stopped = finish_meeting_recording(*store, app);
    EXPECT_FALSE(store->recording);
  }
  ASSERT_FALSE(stopped);
  // The full disk is met by a block's write or by the header's flush, whichever comes first.
  EXPECT_TRUE(stopped.error() == "Failed to write audio track: No space left on device (os error 28)" ||
              stopped.error() == "Failed to flush audio track: No space left on device (os error 28)")
      << stopped.error();
  EXPECT_EQ(row_status(started->id), "interrupted");
  EXPECT_TRUE(is_readable_wav(started->microphone_path));  // what reached the disk stays playable
  // Nothing is left running: a new start is judged on its own (here the disk is still full).
  auto again = record_start_worker(app, shell, std::string("After"), std::nullopt);
  if (!again) EXPECT_NE(again.error(), "A meeting is already being recorded");
}

// A stop whose tracks could not be written still ends the recording: the stop answers the track's
// error, the row leaves `recording` with the reason, the check says the track had errors, and a
// new recording can start. When the library cannot be written either, the stop says so, and
// start-up recovery ends the meeting.
TEST_F(Recorder, AStopAfterAFailedTrackEndsTheRecordingAndSaysWhy) {
  for (const bool library_writable : {true, false}) {
    SCOPED_TRACE(library_writable ? "library writable" : "library not writable");
    auto started = record_start_worker(app, shell, std::string("Doomed"), std::nullopt);
    ASSERT_TRUE(started) << started.error();
    const auto folder = std::filesystem::path(started->microphone_path).parent_path();
    // The folder deleted and a file left in its place: the tracks cannot be written again.
    std::filesystem::remove_all(folder);
    test::write_file(folder, "in the way");
    {
      auto store = app.meeting_store.lock();
      auto counters = store->recording->microphone_writer.counters;
      ASSERT_TRUE(test::eventually([&] { return counters->write_failed.load(); }));
      if (!library_writable) {
        ASSERT_TRUE(store->connection.execute(
            "CREATE TRIGGER no_update BEFORE UPDATE ON meetings BEGIN SELECT RAISE(ABORT, 'disk is full'); END"));
      }
    }
    Result<Meeting> stopped = fail(std::string());
    {
      auto store = app.meeting_store.lock();
      stopped = finish_meeting_recording(*store, app);
      EXPECT_FALSE(store->recording);
    }
    EXPECT_FALSE(app.recording_active->load());
    ASSERT_FALSE(stopped);
    const std::string track_error = "Failed to write audio track: " + started->microphone_path +
                                    " was deleted while recording and could not be written again: Not a directory (os error 20)";
    auto store = app.meeting_store.lock();
    auto row = get_meeting(store->connection, started->id);
    ASSERT_TRUE(row);
    if (library_writable) {
      EXPECT_EQ(stopped.error(), track_error);
      EXPECT_EQ(row->status, "interrupted");
      EXPECT_TRUE(row->ended_at);
      EXPECT_EQ(row->processing_error, "Quorvane could not write all of this recording's audio (" + track_error +
                                           "). Review the audio, then retry transcription.");
    } else {
      EXPECT_EQ(stopped.error(), track_error + ". The meeting library could not be updated either (disk is full). "
                                               "Quorvane finishes this meeting the next time it starts.");
      EXPECT_EQ(row->status, "recording");
      ASSERT_TRUE(store->connection.execute("DROP TRIGGER no_update"));
      (void)recover_interrupted_meetings(store->connection);
      EXPECT_EQ(get_meeting(store->connection, started->id)->status, "interrupted");
    }
    auto stmt = store->connection.prepare("SELECT receipt FROM recording_checks WHERE meeting_id = ?1");
    stmt->bind(1, started->id);
    ASSERT_TRUE(*stmt->step());
    auto check = parse_recording_check(*stmt->text(0));
    ASSERT_TRUE(check && check->microphone);
    EXPECT_TRUE(check->microphone->had_errors);
    EXPECT_FALSE(check->microphone->finalized);
    std::filesystem::remove(folder);
  }
  auto again = record_start_worker(app, shell, std::string("Next"), std::nullopt);
  EXPECT_TRUE(again) << again.error();
}

TEST_F(Recorder, LostSystemAudioIsAnErrorInTheCheckAndTheStopDoesNotWait) {
  backend->loopback.fail_after_packets = "the playback device was removed";
  auto started = record_start_worker(app, shell, std::nullopt, std::nullopt);
  ASSERT_TRUE(started);
  ASSERT_TRUE(test::eventually([&] { return !shell.events_named("system-audio-lost").empty(); }));
  ASSERT_EQ(shell.events_named("system-audio-lost").size(), 1u);
  log::Capture logs;
  auto store = app.meeting_store.lock();
  auto stopped = finish_meeting_recording(*store, app);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(logs.contains(log::Level::Warn, "quorvane::meeting", "did not acknowledge stop"));
  auto stmt = store->connection.prepare("SELECT receipt FROM recording_checks WHERE meeting_id = ?1");
  stmt->bind(1, stopped->id);
  ASSERT_TRUE(*stmt->step());
  auto check = parse_recording_check(*stmt->text(0));
  EXPECT_TRUE(check->system->had_errors);
  EXPECT_FALSE(check->microphone->had_errors);
  EXPECT_FALSE(check->microphone->sound_detected);
}

}  // namespace
}  // namespace qv

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "audio/meeting_folders.hpp"
#include "storage/library_reads.hpp"

namespace qv {
namespace {

class FolderRename : public Recorder {
 protected:
  // A ready meeting whose folder holds its mix.
  std::string add_meeting(const std::string& title, const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    test::write_file(folder / "meeting.wav", "x");
    auto store = app.meeting_store.lock();
    std::string id = "id-" + title;
    EXPECT_TRUE(insert_imported_meeting(store->connection, id, title, "2025-03-04T09:30:00+00:00", 1.0,
                                        (folder / "meeting.wav").string()));
    EXPECT_TRUE(store->connection.execute("UPDATE meetings SET status = 'ready'"));
    return id;
  }
  test::EnvOverride tz{"TZ", "UTC"};
};

// The process killed between the folder's move and the save of its paths (here: a child whose
// library ends the process at the save): the next start's folder pass finds the moved folder and
// the library follows it.
TEST_F(FolderRename, AMoveCutShortBeforeItsPathsWereSavedIsFinishedByTheNextStart) {
  tzset();
  auto base = root / "rec";
  // A library in a file, which the child below opens too.
  const auto db_path = root / "library" / "meetings.sqlite3";
  std::filesystem::create_directories(db_path.parent_path());
  auto library = open_meeting_database(db_path);
  ASSERT_TRUE(library && !library->library_error);
  app.meeting_store.lock()->connection = std::move(library->connection);
  auto id = add_meeting("Plan", base / "id-Plan");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto opened = open_meeting_database(db_path);
    if (!opened) _exit(2);
    MeetingStore store;
    store.connection = std::move(opened->connection);
    sqlite3_create_function(store.connection.raw(), "end_process", 0, SQLITE_UTF8, nullptr,
                            [](sqlite3_context*, int, sqlite3_value**) { _exit(9); }, nullptr, nullptr);
    if (!store.connection.execute("CREATE TEMP TRIGGER die BEFORE UPDATE ON meetings BEGIN SELECT end_process(); END")) _exit(3);
    rename_meeting_folder(store, id);
    _exit(4);  // the save was never reached
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;
  const auto moved = base / "2025-03-04 0930 Plan";
  ASSERT_TRUE(std::filesystem::exists(moved / "meeting.wav"));  // moved, and the library still names the old folder
  ASSERT_FALSE(std::filesystem::exists(base / "id-Plan"));

  log::Capture logs;
  FolderSyncSteps steps;
  steps.rename_meeting_folder = [](MeetingStore& store, const std::string& meeting) { rename_meeting_folder(store, meeting); };
  sync_meeting_folders(app.meeting_store, steps);
  auto store = app.meeting_store.lock();
  EXPECT_EQ(*get_meeting(store->connection, id)->mixed_audio_path, (moved / "meeting.wav").string());
  EXPECT_EQ(retained_meeting_folder(store->connection, *get_meeting(store->connection, id)), moved);
  EXPECT_EQ(std::vector<std::filesystem::path>(std::filesystem::directory_iterator(moved), {}),
            std::vector<std::filesystem::path>{moved / "meeting.wav"});  // the marker is gone
  EXPECT_TRUE(logs.contains(log::Level::Warn, "quorvane::meeting", "when Quorvane stopped; the library follows it now"));
  tzset();
}

TEST_F(FolderRename, FollowsTheTitleAndStaysPutOnFailure) {
  tzset();
  auto base = root / "rec";
  std::filesystem::create_directories(base / "2025-03-04 0930 Plan");
  auto id = add_meeting("Plan", base / "old name");
  {
    auto store = app.meeting_store.lock();
    rename_meeting_folder(*store, id);
    auto m = get_meeting(store->connection, id);
    EXPECT_EQ(*m->mixed_audio_path, (base / "2025-03-04 0930 Plan (2)" / "meeting.wav").string());
    EXPECT_TRUE(std::filesystem::exists(base / "2025-03-04 0930 Plan (2)" / "meeting.wav"));
    // Asking again with the same title leaves the folder where it is.
    rename_meeting_folder(*store, id);
    EXPECT_EQ(*get_meeting(store->connection, id)->mixed_audio_path, *m->mixed_audio_path);

    // A failed save moves the folder back.
    ASSERT_TRUE(store->connection.execute("UPDATE meetings SET title = 'Renamed' WHERE id = '" + id + "'"));
    ASSERT_TRUE(store->connection.execute(
        "CREATE TRIGGER no_paths BEFORE UPDATE OF mixed_audio_path ON meetings BEGIN SELECT RAISE(ABORT, 'locked'); END"));
    log::Capture logs;
    rename_meeting_folder(*store, id);
    EXPECT_TRUE(logs.contains(log::Level::Error, "quorvane::meeting", "Failed to save renamed folder paths for meeting " + id + ": locked"));
    EXPECT_TRUE(std::filesystem::exists(base / "2025-03-04 0930 Plan (2)" / "meeting.wav"));
    EXPECT_FALSE(std::filesystem::exists(base / "2025-03-04 0930 Renamed"));

    // Meetings in processing keep their folder.
    ASSERT_TRUE(store->connection.execute("DROP TRIGGER no_paths; UPDATE meetings SET status = 'processing'"));
    rename_meeting_folder(*store, id);
    EXPECT_FALSE(std::filesystem::exists(base / "2025-03-04 0930 Renamed"));
  }
  tzset();
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST_F(Recorder, SilentSystemAudioFailsTheStartAfterEightSecondsWithoutWaitingForTheWorker) {
  backend->loopback.hang_open = true;  // the worker never reports and does not end by itself
  log::Capture logs;
  auto begun = std::chrono::steady_clock::now();
  auto started = record_start_worker(app, shell, std::nullopt, std::nullopt);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Windows system audio did not start within eight seconds");
  // The whole wait, and no wait for the worker: it never ends by itself, so a start that waited
  // for it would not have returned at all.
  EXPECT_GE(took, 8.0);
  EXPECT_FALSE(app.recording_active->load());
  EXPECT_EQ(mic->live_streams->load(), 0);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "quorvane::meeting", "did not acknowledge stop within 500ms"));
  EXPECT_EQ(meeting_rows(), 0u);
  backend->release_hang = true;  // lets the worker end; its release thread then logs
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST_F(Recorder, StopDoesNotWaitForASlowMicrophoneRelease) {
  auto started = record_start_worker(app, shell, std::nullopt, std::nullopt);
  ASSERT_TRUE(started);
  mic->hold_release->store(true);
  log::Capture logs;
  {
    auto store = app.meeting_store.lock();
    ASSERT_TRUE(finish_meeting_recording(*store, app));
  }
  // The stop returned while the release is still held: it did not wait for it.
  EXPECT_EQ(mic->live_streams->load(), 1);
  EXPECT_TRUE(test::eventually([&] {
    return logs.contains(log::Level::Error, "quorvane::meeting",
                         "Microphone stream teardown did not complete within 10s; the macOS input indicator may "
                         "stay on until it finishes");
  }));
  EXPECT_FALSE(logs.contains(log::Level::Info, "quorvane::meeting", "Microphone stream released"));
  EXPECT_TRUE(test::eventually(
      [&] { return logs.contains(log::Level::Info, "quorvane::meeting", "System-audio capture released"); }));
  mic->hold_release->store(false);
  EXPECT_TRUE(test::eventually([&] { return mic->live_streams->load() == 0; }));
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST_F(Recorder, AStartThatWaitedForTheStoreSetsTheRecordingFlagAgain) {
  // A stop runs while the start waits for the meeting store: it clears the flag that the start
  // set before waiting. The recording that then begins must still count as active.
  std::optional<Result<Meeting>> started;
  std::thread starter;
  {
    auto store = app.meeting_store.lock();
    starter = std::thread([&] { started = record_start_worker(app, shell, std::nullopt, std::nullopt); });
    EXPECT_TRUE(test::eventually([&] { return app.recording_active->load(); }));  // set before the store
    auto stopped = finish_meeting_recording(*store, app);
    EXPECT_EQ(stopped.error(), "No meeting is currently recording");
    EXPECT_FALSE(app.recording_active->load());
  }
  starter.join();
  ASSERT_TRUE(started && *started) << (started ? started->error() : "no answer");
  EXPECT_TRUE(app.recording_active->load());
  EXPECT_EQ(shell.tray_states(), std::vector<TrayState>{TrayState::Recording});
}

}  // namespace
}  // namespace qv
