/*
 * Checks what opening the meeting library does to its file and rows: it creates or extends the
 * schema, rewrites paths from the legacy data folder, and recovers meetings whose recording or
 * processing was cut short. The recovery tests open the library once to get the schema, add rows,
 * close it and open it again, because recovery is part of opening and acts on what is stored by
 * then. When the file cannot be used, opening still succeeds, with an empty in-memory library and
 * a library_error, so a test has to look at that field and not only at the result.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/support/log.hpp"
#include "storage/meeting_database.hpp"
#include "tests/storage/storage_fixture.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::exec;
using test::scalar;

// Every row of a query, one line per row, columns joined by '|'.
std::string dump(Database& db, const std::string& sql) {
  // Failures come back as text instead of ending the test, so a comparison with the dump shows the
  // SQLite message.
  auto stmt = db.prepare(sql);
  if (!stmt) return "prepare failed: " + stmt.error();
  std::string out;
  const int columns = stmt->column_count();
  for (;;) {
    auto row = stmt->step();
    if (!row) return out + "step failed: " + row.error();
    if (!*row) return out;
    // NULL prints as a word and an empty string as nothing, so the two stay apart: an empty string
    // followed by NULL gives "|NULL".
    for (int c = 0; c < columns; ++c) out += (c ? "|" : "") + stmt->text(c).value_or("NULL");
    out += "\n";
  }
}

// A mono 16-bit track whose header still declares no data, as a crash leaves it.
void write_unfinished_track(const fs::path& path, std::uint32_t rate, size_t frames) {
  // The header takes 44 bytes: RIFF and WAVE tags, the fmt chunk from byte 12 and the data chunk's
  // tag and size from byte 36. Samples start at 44.
  std::string h(44, '\0');
  // WAV numbers are little-endian, low byte first: 16000 (0x3E80) is stored as 80 3E 00 00.
  auto put16 = [&](size_t o, std::uint16_t v) { h[o] = char(v & 0xFF); h[o + 1] = char(v >> 8); };
  auto put32 = [&](size_t o, std::uint32_t v) { for (int i = 0; i < 4; ++i) h[o + i] = char((v >> (8 * i)) & 0xFF); };
  h.replace(0, 4, "RIFF");
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 with no samples, which agrees with
  // the data size of 0 below.
  put32(4, 36);
  h.replace(8, 4, "WAVE");
  h.replace(12, 4, "fmt ");
  put32(16, 16);
  put16(20, 1);
  put16(22, 1);
  put32(24, rate);
  // Bytes per second at 2 bytes per mono frame: 16000 Hz gives 32000.
  put32(28, rate * 2);
  put16(32, 2);
  put16(34, 16);
  h.replace(36, 4, "data");
  put32(40, 0);
  fs::create_directories(path.parent_path());
  // The samples are present although the header declares none, so a length can only come from the
  // file size: 32000 frames add 64000 bytes.
  test::write_file(path, h + std::string(frames * 2, '\x01'));
}

OpenedDatabase open_ok(const fs::path& path) {
  auto opened = open_meeting_database(path);
  EXPECT_TRUE(opened) << opened.error();
  return std::move(*opened);
}

TEST(MeetingDatabase, FreshFileGetsTheFullSchema) {
  // The legacy data folder lies under the home's roaming data, so a temporary home, set up before
  // the open, keeps the real one out of the test.
  test::TempHome home;
  test::TempDir dir;
  auto opened = open_ok(dir / "meetings.sqlite3");
  EXPECT_FALSE(opened.library_error);
  Database& db = opened.connection;

  // The filter drops SQLite's own objects, such as the sequence table that AUTOINCREMENT brings
  // and the automatic indexes behind text primary keys.
  EXPECT_EQ(dump(db, "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name"),
            "index|idx_meetings_started_at\nindex|idx_segments_meeting\n"
            "table|meetings\ntable|processing_jobs\ntable|recording_checks\ntable|retained_meeting_folders\n"
            "table|speaker_job_timings\ntable|summary_templates\ntable|transcript_segments\n");

  // name|type|notnull|default|pk for every column, in order.
  EXPECT_EQ(dump(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('meetings')"),
            "id|TEXT|0|NULL|1\ntitle|TEXT|1|NULL|0\nstatus|TEXT|1|NULL|0\nstarted_at|TEXT|1|NULL|0\n"
            "ended_at|TEXT|0|NULL|0\nduration_seconds|REAL|1|0|0\nmicrophone_path|TEXT|1|NULL|0\n"
            "system_audio_path|TEXT|1|NULL|0\nmixed_audio_path|TEXT|0|NULL|0\ntranscript|TEXT|1|''|0\n"
            "summary|TEXT|1|''|0\naction_items|TEXT|1|'[]'|0\nlocal_notes|TEXT|1|'{}'|0\n"
            "processing_error|TEXT|0|NULL|0\ncreated_at|TEXT|1|NULL|0\ntemplate_id|TEXT|0|NULL|0\n"
            "transcription_model|TEXT|0|NULL|0\nlanguage|TEXT|0|NULL|0\nauto_summary|INTEGER|1|0|0\n"
            "highlights|TEXT|1|'[]'|0\n");
  // A text primary key shows notnull 0, because SQLite does not imply NOT NULL for it. The column
  // order matters too: some inserts in these tests give their values by position.
  const std::pair<const char*, const char*> tables[] = {
      {"retained_meeting_folders", "meeting_id|TEXT|0|NULL|1\npath|TEXT|1|NULL|0\n"},
      {"transcript_segments",
       "id|INTEGER|0|NULL|1\nmeeting_id|TEXT|1|NULL|0\nstart_seconds|REAL|1|NULL|0\nend_seconds|REAL|1|NULL|0\n"
       "text|TEXT|1|NULL|0\nspeaker|TEXT|0|NULL|0\n"},
      {"summary_templates",
       "id|TEXT|0|NULL|1\nname|TEXT|1|NULL|0\ndescription|TEXT|1|''|0\nprompt|TEXT|1|NULL|0\n"
       "built_in|INTEGER|1|0|0\n"},
      {"speaker_job_timings",
       "id|INTEGER|0|NULL|1\naudio_seconds|REAL|1|NULL|0\nelapsed_seconds|REAL|1|NULL|0\ncreated_at|TEXT|1|NULL|0\n"},
      {"processing_jobs",
       "id|TEXT|0|NULL|1\nmeeting_id|TEXT|1|NULL|0\nkind|TEXT|1|NULL|0\nstatus|TEXT|1|NULL|0\nerror|TEXT|0|NULL|0\n"
       "created_at|TEXT|1|NULL|0\nupdated_at|TEXT|1|NULL|0\n"},
      {"recording_checks", "meeting_id|TEXT|0|NULL|1\nreceipt|TEXT|1|NULL|0\n"},
  };
  for (const auto& [table, columns] : tables)
    EXPECT_EQ(dump(db, std::string("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('") + table +
                           "')"),
              columns)
        << table;

  // Both AUTOINCREMENT tables keep their counters; the cascading keys all point at meetings(id).
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE sql LIKE '%AUTOINCREMENT%'"), "2");
  // One expected line means exactly one foreign key per table. speaker_job_timings and
  // summary_templates are left out because they have no meeting_id column.
  for (const char* table : {"retained_meeting_folders", "transcript_segments", "processing_jobs", "recording_checks"})
    EXPECT_EQ(dump(db, std::string("SELECT \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list('") +
                           table + "')"),
              "meetings|meeting_id|id|CASCADE\n")
        << table;
  EXPECT_EQ(dump(db, "SELECT name, \"desc\" FROM pragma_index_xinfo('idx_meetings_started_at') WHERE key"),
            "started_at|1\n");
  EXPECT_EQ(dump(db, "SELECT name, \"desc\" FROM pragma_index_xinfo('idx_segments_meeting') WHERE key"),
            "meeting_id|0\nstart_seconds|0\n");
  // SQLite keeps this setting per connection, not in the file, so the cascades below depend on the
  // opening code having turned it on.
  EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), "1");

  // Deleting a meeting takes its dependent rows along.
  test::insert_meeting(db, "m1");
  test::insert_segment(db, "m1", 0.0, "hello");
  exec(db, "INSERT INTO processing_jobs VALUES ('m1:transcription','m1','transcription','running',NULL,'t','t')");
  exec(db, "INSERT INTO recording_checks VALUES ('m1','{}')");
  exec(db, "INSERT INTO retained_meeting_folders VALUES ('m1','/x')");
  exec(db, "DELETE FROM meetings WHERE id = 'm1'");
  // Counts cannot be negative, so a sum of 0 proves that each of the four tables is empty.
  EXPECT_EQ(scalar(db,
                   "SELECT (SELECT COUNT(*) FROM transcript_segments) + (SELECT COUNT(*) FROM processing_jobs) + "
                   "(SELECT COUNT(*) FROM recording_checks) + (SELECT COUNT(*) FROM retained_meeting_folders)"),
            "0");
}

TEST(MeetingDatabase, OlderDatabaseGainsTheLateColumnsWithDefaults) {
  test::TempHome home;
  test::TempDir dir;
  {
    // Opened directly so that the current schema is not created first; the scope closes the file
    // before the open under test.
    auto old = Database::open(dir / "meetings.sqlite3");
    ASSERT_TRUE(old);
    exec(*old,
         "CREATE TABLE meetings (id TEXT PRIMARY KEY, title TEXT NOT NULL, status TEXT NOT NULL, started_at TEXT NOT "
         "NULL, ended_at TEXT, duration_seconds REAL NOT NULL DEFAULT 0, microphone_path TEXT NOT NULL, "
         "system_audio_path TEXT NOT NULL, mixed_audio_path TEXT, transcript TEXT NOT NULL DEFAULT '', created_at TEXT "
         "NOT NULL);"
         "CREATE TABLE transcript_segments (id INTEGER PRIMARY KEY AUTOINCREMENT, meeting_id TEXT NOT NULL REFERENCES "
         "meetings(id) ON DELETE CASCADE, start_seconds REAL NOT NULL, end_seconds REAL NOT NULL, text TEXT NOT NULL);"
         "INSERT INTO meetings (id, title, status, started_at, duration_seconds, microphone_path, system_audio_path, "
         "transcript, created_at) VALUES ('old', 'Old', 'ready', '2024-01-01T00:00:00+00:00', 60, '', '', 'hi', "
         "'2024-01-01T00:00:00+00:00');"
         "INSERT INTO transcript_segments (meeting_id, start_seconds, end_seconds, text) VALUES ('old', 0, 1, 'hi');");
  }
  auto opened = open_ok(dir / "meetings.sqlite3");
  EXPECT_FALSE(opened.library_error);
  Database& db = opened.connection;
  // The existing row must satisfy the new NOT NULL columns through their defaults: summary is an
  // empty string, shown as nothing before the first bar, while the nullable columns read NULL.
  EXPECT_EQ(dump(db,
                 "SELECT summary, action_items, local_notes, processing_error, template_id, transcription_model, "
                 "language, auto_summary, highlights FROM meetings"),
            "|[]|{}|NULL|NULL|NULL|NULL|0|[]\n");
  EXPECT_EQ(dump(db, "SELECT text, speaker FROM transcript_segments"), "hi|NULL\n");
  // 11 columns in the old table and 9 added ones make 20, as in a fresh library.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pragma_table_info('meetings')"), "20");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'recording_checks'"), "1");
}

TEST(MeetingDatabase, RecoversMeetingsACrashLeftUnfinished) {
  test::TempHome home;
  test::TempDir dir;
  const fs::path lib = dir / "meetings.sqlite3";
  const fs::path a = dir / "meetings" / "a", b = dir / "meetings" / "b", c = dir / "meetings" / "c";
  // a: microphone at 16 kHz (2 s), system audio missing.
  write_unfinished_track(a / "microphone.wav", 16000, 32000);
  // b: microphone too short to hold a header, system audio 1 s at 48 kHz.
  fs::create_directories(b);
  // One byte less than the 44 that a header needs.
  test::write_file(b / "microphone.wav", std::string(43, 'x'));
  write_unfinished_track(b / "system-audio.wav", 48000, 48000);
  // c: processing with a half-written mix beside the finished one.
  fs::create_directories(c);
  test::write_file(c / "meeting.wav", "mix");
  test::write_file(c / "meeting.wav.partial", "partial");
  {
    // This open meets no rows, so it has nothing to recover; the rows added afterwards wait for
    // the next open.
    auto first = open_ok(lib);
    Database& db = first.connection;
    test::insert_meeting(db, "a", "recording", "2026-01-01T10:00:00+00:00", (a / "microphone.wav").string(),
                         (a / "system-audio.wav").string());
    test::insert_meeting(db, "b", "recording", "2026-01-01T11:00:00+00:00", (b / "microphone.wav").string(),
                         (b / "system-audio.wav").string());
    test::insert_meeting(db, "c", "processing", "2026-01-01T12:00:00+00:00", "", "", (c / "meeting.wav").string());
    test::insert_meeting(db, "d", "processing", "2026-01-01T13:00:00+00:00");
    test::insert_meeting(db, "e", "ready", "2026-01-01T14:00:00+00:00");
  }

  // Started after the first open, so the records counted below come from the recovering one.
  log::Capture capture;
  auto opened = open_ok(lib);
  Database& db = opened.connection;
  // Recording rows become interrupted and gain an end time; processing rows go back to recorded
  // without one. Durations follow from the samples: a has 32000 frames at 16000 Hz, so 2.0 s; b
  // has 48000 at 48000 Hz, so 1.0 s, taken from its system track although the microphone track
  // cannot be repaired. The ready row stays as it was.
  EXPECT_EQ(dump(db, "SELECT id, status, duration_seconds, processing_error, ended_at IS NOT NULL FROM meetings ORDER BY id"),
            std::string("a|interrupted|2.0|") + kRecoveredRecordingText + "|1\n" +
                "b|interrupted|1.0|" + kUnrepairableRecordingText + "|1\n" +
                "c|recorded|0.0|" + kInterruptedProcessingText + "|0\n" +
                "d|recorded|0.0|" + kInterruptedProcessingText + "|0\n" +
                "e|ready|0.0|NULL|0\n");
  EXPECT_TRUE(fs::exists(a / "system-audio.wav"));
  // The missing system track of a was created as a bare header without samples. A missing track
  // does not make the recording unrepairable, whereas b's truncated one does.
  EXPECT_EQ(fs::file_size(a / "system-audio.wav"), 44u);
  EXPECT_FALSE(fs::exists(c / "meeting.wav.partial"));
  EXPECT_TRUE(fs::exists(c / "meeting.wav"));
  const std::string mic_error =
      "Interrupted audio track " + (b / "microphone.wav").string() + " has an incomplete WAV header";
  EXPECT_TRUE(capture.contains(log::Level::Error, "quorvane::meeting",
                               "Failed to recover interrupted meeting b: " + mic_error));
  // The failure on b is the only error record; a, c and d are recovered without one.
  EXPECT_EQ(capture.count(log::Level::Error), 1u);

  // A second start changes nothing.
  const std::string before = dump(db, "SELECT * FROM meetings ORDER BY id");
  // The rows are now interrupted, recorded or ready, and recovery picks up none of these. The new
  // connection opens before the assignment closes the old one.
  opened = open_ok(lib);
  EXPECT_FALSE(opened.library_error);
  EXPECT_EQ(dump(opened.connection, "SELECT * FROM meetings ORDER BY id"), before);
}

TEST(MeetingDatabase, AKillDuringARecordingsFirstMixLeavesNoPartial) {
  test::TempHome home;
  test::TempDir dir;
  const fs::path lib = dir / "meetings.sqlite3";
  const fs::path folder = dir / "meetings" / "f";
  fs::create_directories(folder);
  // Stopped and killed while its first run mixed: no mix path stored yet.
  test::write_file(folder / "microphone.wav", "mic");
  test::write_file(folder / "system-audio.wav", "sys");
  test::write_file(folder / "meeting.wav.partial", "half a mix");
  {
    auto first = open_ok(lib);
    // No mix path is passed, so the partial has to be found from what else the row holds.
    test::insert_meeting(first.connection, "f", "processing", "2026-01-01T10:00:00+00:00",
                         (folder / "microphone.wav").string(), (folder / "system-audio.wav").string());
  }
  auto opened = open_ok(lib);
  EXPECT_FALSE(fs::exists(folder / "meeting.wav.partial"));
  // Only the partial may go: the mix is made from these two tracks, and without them the meeting
  // could not be processed again.
  EXPECT_TRUE(fs::exists(folder / "microphone.wav"));
  EXPECT_TRUE(fs::exists(folder / "system-audio.wav"));
  EXPECT_EQ(scalar(opened.connection, "SELECT status FROM meetings"), "recorded");
}

TEST(MeetingDatabase, ProcessingRowWithoutAMixFileNameDeletesNothing) {
  test::TempHome home;
  test::TempDir dir;
  const fs::path lib = dir / "meetings.sqlite3";
  const fs::path work = dir / "work";
  fs::create_directories(work / "m");
  // Three decoys, one for each row below: the name a partial would get from an empty mix path,
  // from one that ends in a slash, and from a track path that names no folder.
  test::write_file(work / ".wav.partial", "someone else's");
  test::write_file(work / "m" / ".wav.partial", "someone else's");
  test::write_file(work / "meeting.wav.partial", "someone else's");
  {
    auto first = open_ok(lib);
    test::insert_meeting(first.connection, "empty", "processing", "2026-01-01T10:00:00+00:00", "", "", "");
    test::insert_meeting(first.connection, "folder", "processing", "2026-01-01T11:00:00+00:00", "", "",
                         (work / "m").string() + "/");
    test::insert_meeting(first.connection, "bare", "processing", "2026-01-01T12:00:00+00:00", "microphone.wav", "");
  }
  // Relative paths resolve against the working folder, so the decoys in work are at risk only
  // while it is current. The previous folder is restored before the first assertion, so that a
  // failure cannot leave later tests in a deleted folder.
  const fs::path previous = fs::current_path();
  fs::current_path(work);
  auto opened = open_meeting_database(lib);
  fs::current_path(previous);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(fs::exists(work / ".wav.partial"));
  EXPECT_TRUE(fs::exists(work / "m" / ".wav.partial"));
  EXPECT_TRUE(fs::exists(work / "meeting.wav.partial"));
  // Having no partial to delete does not hold back the status: all three rows still move to
  // recorded.
  EXPECT_EQ(scalar(opened->connection, "SELECT group_concat(status) FROM (SELECT status FROM meetings ORDER BY rowid)"),
            "recorded,recorded,recorded");
}

TEST(MeetingDatabase, FailedProcessingUpdateStopsTheRecovery) {
  test::TempHome home;
  test::TempDir dir;
  const fs::path lib = dir / "meetings.sqlite3";
  {
    auto first = open_ok(lib);
    test::insert_meeting(first.connection, "p1", "processing", "2026-01-01T10:00:00+00:00");
    test::insert_meeting(first.connection, "p2", "processing", "2026-01-01T11:00:00+00:00");
    // The trigger is stored in the file, so it is in force when the next open recovers. ABORT
    // fails the update of p1 with the given text and leaves its row unchanged.
    exec(first.connection,
         "CREATE TRIGGER block_p1 BEFORE UPDATE ON meetings WHEN NEW.id = 'p1' "
         "BEGIN SELECT RAISE(ABORT, 'disk said no'); END");
  }
  log::Capture capture;
  auto opened = open_ok(lib);
  // A failed recovery is logged but does not make the library unusable; the connection is still
  // the one to the file.
  EXPECT_FALSE(opened.library_error);
  EXPECT_TRUE(capture.contains(log::Level::Error, "quorvane::meeting", "Failed to recover interrupted meetings: disk said no"));
  // Rows are handled in the order the query returns them; the one after the failure waits.
  EXPECT_EQ(scalar(opened.connection, "SELECT group_concat(status) FROM (SELECT status FROM meetings ORDER BY rowid)"),
            "processing,processing");
}

TEST(MeetingDatabase, UnopenableFileFallsBackToAnEmptyInMemoryLibrary) {
  test::TempHome home;
  test::TempDir dir;
  const fs::path lib = dir / "meetings.sqlite3";
  fs::create_directories(lib);  // a folder where the file should be
  log::Capture capture;
  auto opened = open_ok(lib);
  const std::string expected = "Could not open the meeting library at " + lib.string() +
                               ": unable to open database file. Check folder permissions and free disk space, then "
                               "restart Quorvane.";
  ASSERT_TRUE(opened.library_error);
  EXPECT_EQ(*opened.library_error, expected);
  EXPECT_TRUE(capture.contains(log::Level::Error, "quorvane::meeting", expected));
  EXPECT_EQ(scalar(opened.connection, "SELECT COUNT(*) FROM meetings"), "0");
  // SQLite lists an in-memory database with an empty file name, so its one row prints as a bare
  // newline. A path here would mean that the real file is still attached.
  EXPECT_EQ(dump(opened.connection, "SELECT file FROM pragma_database_list"), "\n");
}

// A damaged file, at its head or in its middle, is found before anything is written: the library
// runs on an empty stand-in, the user is told it is damaged, and the file keeps every byte.
TEST(MeetingDatabase, DamagedFileIsReportedAndKeptByteForByte) {
  test::TempHome home;
  test::TempDir dir;
  const fs::path header = dir / "header" / "meetings.sqlite3";
  fs::create_directories(header.parent_path());
  // A SQLite file begins with a fixed header text, which these bytes lack, so this file is damaged
  // from its first byte.
  test::write_file(header, std::string(4096, 'z'));
  const fs::path middle = dir / "middle" / "meetings.sqlite3";
  fs::create_directories(middle.parent_path());
  test::write_large_library(middle, 3000);
  {
    // A meeting left recording: the recovery would write into the file.
    auto db = Database::open(middle);
    ASSERT_TRUE(db);
    // Has to come before the damage, while the file can still be updated.
    exec(*db, "UPDATE meetings SET status = 'recording' WHERE id = 'm1'");
  }
  test::damage_middle_pages(middle, 100);

  for (const fs::path& lib : {header, middle}) {
    SCOPED_TRACE(lib.string());
    const std::string before = test::read_file(lib);
    log::Capture capture;
    auto opened = open_ok(lib);
    ASSERT_TRUE(opened.library_error);
    const std::string prefix = "The meeting library at " + lib.string() + " is damaged: ";
    EXPECT_EQ(opened.library_error->rfind(prefix, 0), 0u) << *opened.library_error;
    EXPECT_TRUE(opened.library_error->ends_with(
        ". Quorvane has not changed the file. Restore it from a backup or move it aside, then restart Quorvane."));
    // The disk space advice belongs to the message for a library that cannot be opened; a damaged
    // one calls for a backup instead.
    EXPECT_EQ(opened.library_error->find("free disk space"), std::string::npos);
    EXPECT_TRUE(capture.contains(log::Level::Error, "quorvane::meeting", prefix));
    EXPECT_EQ(dump(opened.connection, "SELECT file FROM pragma_database_list"), "\n");
    EXPECT_EQ(scalar(opened.connection, "SELECT COUNT(*) FROM meetings"), "0");
    opened.connection = Database();
    EXPECT_TRUE(test::read_file(lib) == before);
    // SQLite writes a rollback journal before it changes a file, so one left here would mean that
    // a write had begun.
    EXPECT_FALSE(fs::exists(lib.string() + "-journal"));
  }
}

// Another program holding the library locked costs one busy wait, not one per start-up statement;
// a library that cannot be written is found at start too. Neither file is touched.
TEST(MeetingDatabase, LockedOrUnwritableLibraryIsFoundAtOnce) {
  test::TempHome home;
  test::TempDir dir;
  const fs::path lib = dir / "meetings.sqlite3";
  {
    auto first = open_ok(lib);
    // Gives the recovery a row it would change, so the last check can show that neither open below
    // got that far.
    test::insert_meeting(first.connection, "r1", "recording");
  }
  {
    auto holder = Database::open(lib);
    ASSERT_TRUE(holder);
    // The exclusive transaction keeps other connections from even reading the file. Its update
    // sets each title to itself and is rolled back below.
    exec(*holder, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; UPDATE meetings SET title = title");
    log::Capture capture;
    auto opened = open_ok(lib);
    ASSERT_TRUE(opened.library_error);
    EXPECT_EQ(*opened.library_error, "The meeting library at " + lib.string() +
                                         " is in use by another program: database is locked. Close that program, "
                                         "then restart Quorvane.");
    // One record and nothing else tried: no schema, column, path or recovery step waited too.
    EXPECT_EQ(capture.count(log::Level::Error), 1u);
    EXPECT_EQ(capture.count(log::Level::Warn), 0u);
    EXPECT_EQ(dump(opened.connection, "SELECT file FROM pragma_database_list"), "\n");
    exec(*holder, "ROLLBACK");
  }
  {
    // A folder where the journal belongs: the file reads but cannot be written.
    fs::create_directories(lib.string() + "-journal");
    auto opened = open_ok(lib);
    ASSERT_TRUE(opened.library_error);
    EXPECT_EQ(opened.library_error->rfind("Could not open the meeting library at " + lib.string() + ": ", 0), 0u)
        << *opened.library_error;
    // The folder has to go before the last open, which expects an ordinary library again.
    fs::remove(lib.string() + "-journal");
  }
  auto db = Database::open(lib);
  ASSERT_TRUE(db);
  // Read through a plain open, because open_meeting_database would itself turn r1 into
  // interrupted.
  EXPECT_EQ(scalar(*db, "SELECT status FROM meetings WHERE id = 'r1'"), "recording");
}

TEST(MeetingDatabase, PathNamesAFileNotAQuery) {
  test::TempHome home;
  test::TempDir dir;
  // With URI names this would open "x" in memory; as a plain name it is a file. Only a name that
  // begins with "file:" can be taken for a URI, so the name is given relative to the folder.
  const fs::path previous = fs::current_path();
  // The working folder belongs to the whole process, so it is put back right after the open,
  // before an assertion can end the test.
  fs::current_path(dir.path());
  auto opened = open_meeting_database("file:x?mode=memory");
  fs::current_path(previous);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_FALSE(opened->library_error);
  EXPECT_TRUE(fs::exists(dir / "file:x?mode=memory"));
}

TEST(LegacyPaths, RewritesOnlyPathsInsideTheLegacyFolder) {
  test::TempHome home;
  test::TempDir dir;
  auto opened = open_ok(dir / "meetings.sqlite3");
  Database& db = opened.connection;
  const std::string legacy = (home.roaming_data() / "harbelune").string();
  const std::string data = dir.path().string();
  EXPECT_EQ(legacy_data_folder(), home.roaming_data() / "harbelune");
  test::insert_meeting(db, "moved", "ready", "t", legacy + "/meetings/a/microphone.wav",
                       legacy + "/meetings/a/system-audio.wav", legacy + "/meetings/a/meeting.wav");
  // Paths that merely contain the old folder's text, or share its name as a longer prefix.
  test::insert_meeting(db, "elsewhere", "ready", "t", "/backup" + legacy + "/x.wav", legacy + "-old/y.wav");

  // Called directly with both folders, so only the matching rule is tested: the legacy folder must
  // stand at the start of the path and be followed by a separator. One path of elsewhere fails the
  // first condition, the other the second.
  rewrite_legacy_meeting_paths(db, legacy, data);
  EXPECT_EQ(dump(db, "SELECT microphone_path, system_audio_path, coalesce(mixed_audio_path, 'NULL') FROM meetings ORDER BY id"),
            "/backup" + legacy + "/x.wav|" + legacy + "-old/y.wav|NULL\n" +
                data + "/meetings/a/microphone.wav|" + data + "/meetings/a/system-audio.wav|" + data +
                "/meetings/a/meeting.wav\n");
}

TEST(LegacyPaths, LeftAloneWhileTheLegacyAudioFolderIsStillThere) {
  test::TempHome home;
  test::TempDir dir;
  const fs::path legacy = home.roaming_data() / "harbelune";
  // While this folder exists the audio has not moved, and a rewritten path would lead to a place
  // where the file is not.
  fs::create_directories(legacy / "meetings");
  const std::string mic = (legacy / "meetings/a/microphone.wav").string();
  {
    auto first = open_ok(dir / "meetings.sqlite3");
    // Added after the first open has done its path step, so the next open is the first to see this
    // path.
    test::insert_meeting(first.connection, "m", "ready", "t", mic, "");
  }
  auto opened = open_ok(dir / "meetings.sqlite3");
  EXPECT_EQ(scalar(opened.connection, "SELECT microphone_path FROM meetings"), mic);
  // Once the folder has moved, the next start rewrites the path.
  fs::remove_all(legacy / "meetings");
  opened = open_ok(dir / "meetings.sqlite3");
  // The folder that holds the database takes the place of the legacy folder; the rest,
  // meetings/a/microphone.wav, is kept. The file need not exist at the new place for the path to
  // be rewritten.
  EXPECT_EQ(scalar(opened.connection, "SELECT microphone_path FROM meetings"),
            (dir.path() / "meetings/a/microphone.wav").string());
}

}  // namespace
}  // namespace qv
