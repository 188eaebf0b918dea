/*
 * Runs audio retention, pruning and the writing of a meeting's text files against a real database
 * and real folders. Tests add meetings as rows plus small files, call the code, then compare what
 * the row says with what is left on disk, since the two must change together. Settings and store
 * sit behind locks in a shared state: the retention calls take that whole state, while the
 * lower-level calls get the store already locked.
 */
#include <gtest/gtest.h>

#include "app/support/log.hpp"
#include "processing/audio_retention.hpp"
#include "processing/meeting_files.hpp"
#include "tests/processing/library_fixture.hpp"

namespace qv {
namespace {
namespace fs = std::filesystem;

class Library : public ::testing::Test {
 protected:
  void SetUp() override { test::open_library(state, dir / "meetings.sqlite3"); }

  // A ready meeting with both tracks and a mix in its own folder; `minutes` orders started_at.
  Meeting add_meeting(const std::string& id, int minutes, const std::string& status = "ready",
                      const std::string& transcript = "words were said") {
    fs::path folder = dir / ("folder-" + id);
    fs::create_directories(folder);
    Meeting m;
    m.id = id;
    m.title = "Meeting " + id;
    m.status = status;
    // Two digits keep the text in time order, so `minutes` has to stay between 0 and 59.
    m.started_at = fmt::format("2025-01-01T10:{:02}:00+00:00", minutes);
    m.transcript = transcript;
    m.microphone_path = (folder / "microphone.wav").string();
    m.system_audio_path = (folder / "system-audio.wav").string();
    m.mixed_audio_path = (folder / "meeting.wav").string();
    for (const char* name : {"microphone.wav", "system-audio.wav", "meeting.wav"}) test::write_file(folder / name, "RIFF");
    test::insert_meeting(store()->connection, m);
    return m;
  }
  // Used as a temporary, the lock lasts until the end of the full statement, so a call that locks
  // the store itself must not share a statement with it.
  Guarded<MeetingStore>::Lock store() { return state.meeting_store.lock(); }
  Meeting reread(const std::string& id) { return *get_meeting(store()->connection, id); }
  void set_rules(bool delete_after, std::uint32_t count) {
    auto s = state.settings.lock();
    s->delete_audio_after_transcript = delete_after;
    s->audio_retention_count = count;
  }

  test::TempDir dir;
  AppState state;
};

// Looks only at the row, not the disk. The two tracks use an empty string for "none", the mix an
// empty optional.
bool has_audio(const Meeting& m) {
  return !m.microphone_path.empty() || !m.system_audio_path.empty() || m.mixed_audio_path.has_value();
}

TEST_F(Library, RetentionRulesFollowSettings) {
  Meeting e = add_meeting("e", 1, "ready", "  ");
  Meeting d = add_meeting("d", 2, "processing");
  Meeting c = add_meeting("c", 3);
  Meeting b = add_meeting("b", 4);
  Meeting a = add_meeting("a", 5, "recording");

  set_rules(false, 0);
  // In the settings a count of 0 turns the rule off. Passed straight to prune_meeting_audio, as in
  // later tests, 0 means that no meeting keeps its audio.
  EXPECT_EQ(audio_retention_worker(state), 0u);

  set_rules(false, 2);
  // Newest first the order is a, b, c, d, e. The recording a counts towards the two that are kept,
  // so a and b fill the quota and c goes. The older d and e stay because d is still processing and
  // e has only blanks for a transcript.
  EXPECT_EQ(enforce_audio_retention(state), std::vector<std::string>{"c"});
  EXPECT_FALSE(has_audio(reread("c")));
  EXPECT_FALSE(fs::exists(c.microphone_path));
  EXPECT_FALSE(fs::exists(*c.mixed_audio_path));
  for (const auto& kept : {a, b, d, e}) {
    EXPECT_TRUE(has_audio(reread(kept.id))) << kept.id;
    EXPECT_TRUE(fs::exists(kept.microphone_path)) << kept.id;
  }

  // Delete-after-transcript ignores the count, but never touches a meeting with a running job
  // or the one being recorded.
  upsert_processing_job(store()->connection, "b", "transcription", "running", std::nullopt);
  set_rules(true, 5);
  EXPECT_TRUE(enforce_audio_retention(state).empty());
  upsert_processing_job(store()->connection, "b", "transcription", "completed", std::nullopt);
  // The job is finished by now, so only the active recording can be what protects b. Clearing it
  // below lets the same call prune b.
  store()->recording = std::make_unique<ActiveRecording>(ActiveRecording{"b"});
  EXPECT_TRUE(enforce_audio_retention(state).empty());
  store()->recording.reset();
  EXPECT_EQ(enforce_audio_retention(state), std::vector<std::string>{"b"});
}

TEST_F(Library, PrunedMeetingKeepsFolderAndTextFiles) {
  Meeting m = add_meeting("m", 1);
  fs::path folder = fs::path(m.microphone_path).parent_path();
  fs::remove(m.microphone_path);  // deleted by hand earlier: not an error
  test::write_file(folder / "transcript.txt", "old");
  test::write_file(folder / "original.MP3", "source");
  test::write_file(folder / "original.txt", "not audio");
  test::write_file(folder / "notes.original.wav", "not the original");

  // The imported source is matched by the name "original" and an audio extension in either case,
  // so original.MP3 goes while the two near misses stay.
  EXPECT_EQ(prune_meeting_audio(*store(), 0), std::vector<std::string>{"m"});
  EXPECT_FALSE(fs::exists(folder / "original.MP3"));
  EXPECT_TRUE(fs::exists(folder / "original.txt"));
  EXPECT_TRUE(fs::exists(folder / "notes.original.wav"));
  Meeting pruned = reread("m");
  EXPECT_EQ(pruned.microphone_path, "");
  EXPECT_FALSE(pruned.mixed_audio_path.has_value());
  // The row holds no paths any more, so the folder has to come from what was recorded when the
  // audio was pruned.
  EXPECT_EQ(retained_meeting_folder(store()->connection, pruned), folder);

  // The text files are still written into the retained folder.
  write_meeting_files(*store(), "m");
  EXPECT_NE(test::read_file(folder / "transcript.txt").find("words were said"), std::string::npos);
}

TEST_F(Library, ImportedMeetingIsPrunedThroughItsMixAndEmptyFolderGoes) {
  fs::path folder = dir / "imported";
  fs::create_directories(folder);
  test::write_file(folder / "meeting.wav", "RIFF");
  test::write_file(folder / "original.Flac", "source");
  Meeting m;
  m.id = "imp";
  m.title = "Imported";
  m.status = "ready";
  m.started_at = "2025-01-01T10:00:00+00:00";
  m.transcript = "text";
  // An import has no separate tracks, so the mix is the one path that leads to the folder.
  m.mixed_audio_path = (folder / "meeting.wav").string();
  test::insert_meeting(store()->connection, m);
  EXPECT_EQ(prune_meeting_audio(*store(), 0), std::vector<std::string>{"imp"});
  // Nothing but audio was in it, so the folder goes too, unlike the one above that held text
  // files.
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(Library, FailedDeletionAbandonsTheMeeting) {
  Meeting m = add_meeting("m", 1);
  // A folder where the mix should be cannot be unlinked.
  fs::remove(*m.mixed_audio_path);
  fs::create_directories(fs::path(*m.mixed_audio_path) / "inner");
  log::Capture logs;
  EXPECT_TRUE(prune_meeting_audio(*store(), 0).empty());
  EXPECT_TRUE(logs.contains(log::Level::Warn, "quorvane::meeting", "Could not prune audio for m: "));
  Meeting after = reread("m");
  // The row keeps its paths after a failed deletion, so the audio is not forgotten while some of
  // it is still on disk.
  EXPECT_EQ(after.microphone_path, m.microphone_path);
  EXPECT_EQ(after.mixed_audio_path, m.mixed_audio_path);
  // The folder is on record even though the pruning failed.
  auto row = store()->connection.prepare("SELECT path FROM retained_meeting_folders WHERE meeting_id = 'm'");
  ASSERT_TRUE(row && *row->step());
  EXPECT_EQ(row->text(0), fs::path(m.microphone_path).parent_path().string());
}

TEST_F(Library, StoredPathOutsideTheMeetingFolderIsNeverDeleted) {
  Meeting m = add_meeting("m", 1);
  fs::path elsewhere = dir / "precious.wav";
  test::write_file(elsewhere, "keep me");
  auto update = store()->connection.prepare("UPDATE meetings SET mixed_audio_path = ?1 WHERE id = 'm'");
  update->bind(1, elsewhere.string());
  ASSERT_TRUE(update->run());
  log::Capture logs;
  EXPECT_TRUE(prune_meeting_audio(*store(), 0).empty());
  EXPECT_TRUE(fs::exists(elsewhere));
  // One path outside the folder spares the whole meeting: the microphone track, which is in its
  // proper place, must survive as well.
  EXPECT_TRUE(fs::exists(m.microphone_path));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "quorvane::meeting", "outside the meeting folder"));
}

TEST_F(Library, MeetingFilesFromTheDatabase) {
  test::EnvOverride tz("TZ", "UTC0");
  // The C library keeps its own copy of the zone, so the override counts for local times only
  // after this call.
  tzset();
  Meeting m = add_meeting("m", 5);
  fs::path folder = fs::path(m.microphone_path).parent_path();
  // Inserted in reverse, so the expected text shows sorting by start time. 65.0 becomes [01:05], "
  // first " is trimmed, and a segment without a speaker gets no label.
  test::insert_segment(store()->connection, "m", {65.0, 70.0, "second", std::nullopt});
  test::insert_segment(store()->connection, "m", {1.0, 3.0, " first ", std::string("You")});
  test::write_file(folder / "notes.md", "older notes stay when none are due");
  write_meeting_files(*store(), "m");
  EXPECT_EQ(test::read_file(folder / "transcript.txt"),
            "Meeting m\nRecorded: 2025-01-01 10:05\nDuration: 00:00\n\n[00:01] You: first\n[01:05] second\n");
  EXPECT_EQ(test::read_file(folder / "notes.md"), "older notes stay when none are due");

  // transcript.txt cannot be written (a folder holds its name): logged, notes.md still written.
  auto note = store()->connection.prepare("UPDATE meetings SET local_notes = '{\"custom_prompt\":\"n\"}' WHERE id = 'm'");
  ASSERT_TRUE(note->run());
  fs::remove(folder / "transcript.txt");
  fs::create_directories(folder / "transcript.txt");
  log::Capture logs;
  write_meeting_files(*store(), "m");
  EXPECT_TRUE(logs.contains(log::Level::Warn, "quorvane::meeting", "Failed to write transcript.txt for meeting m: "));
  EXPECT_EQ(test::read_file(folder / "notes.md"), "# Meeting m\n\nRecorded 2025-01-01 10:05 \u00b7 Duration 00:00\n\n## Notes\n\nn\n");

  // No folder on disk, or no meeting: nothing happens.
  fs::remove_all(folder);
  write_meeting_files(*store(), "m");
  write_meeting_files(*store(), "missing");
  EXPECT_FALSE(fs::exists(folder));
  tzset();
}

TEST(RemoveImportedOriginal, MissingFolderIsFineOtherFailuresAreReported) {
  test::TempDir dir;
  // A missing folder counts as success because there is nothing left to remove. A plain file in
  // its place is an error.
  EXPECT_TRUE(remove_imported_original(dir / "nowhere"));
  test::write_file(dir / "file", "x");
  EXPECT_FALSE(remove_imported_original(dir / "file"));
  fs::create_directories(dir / "f" / "original.wav");  // not a file: cannot be deleted as one
  EXPECT_FALSE(remove_imported_original(dir / "f"));
}

}  // namespace
}  // namespace qv
