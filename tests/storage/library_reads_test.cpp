/*
 * Exercises the reads of the meeting library (list, storage totals, recording checks, transcript
 * segments) and the folder sync that runs over the same rows. Rows and files are set up through
 * the connection in the guarded store, then the functions are called on the store and their
 * results or error texts compared. The store also holds a library error: once it is set, the list
 * and the usage answer with it, while the check and segment reads still go to the connection.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/support/json.hpp"
#include "storage/library_reads.hpp"
#include "storage/meeting_queries.hpp"
#include "tests/storage/storage_fixture.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::exec;

// Gives each test an empty library with the full schema in its own temporary folder. The store is
// declared last and so destroyed first, which closes the connection before the folder goes.
class LibraryReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_meeting_database(dir_ / "meetings.sqlite3");
    ASSERT_TRUE(opened);
    store_.lock()->connection = std::move(opened->connection);
  }
  // The lock ends with the return statement, so callers use the reference without it; that suits
  // set-up code on one thread.
  Database& db() { return store_.lock()->connection; }
  fs::path folder(const std::string& name, size_t bytes) {
    const fs::path f = dir_ / "meetings" / name;
    fs::create_directories(f);
    if (bytes) test::write_file(f / "microphone.wav", std::string(bytes, 'x'));
    return f;
  }

  test::TempHome home_;
  test::TempDir dir_;
  Guarded<MeetingStore> store_;
};

// Damage met while listing (after a clean start) is an error, not a shorter list: the library
// then answers as a damaged one and writes nothing more into the file.
TEST(LibraryReads, DamageMetWhileListingIsAnErrorAndStopsWrites) {
  test::TempHome home;
  test::TempDir dir;
  const fs::path lib = dir / "meetings.sqlite3";
  test::write_large_library(lib, 3000);
  test::damage_middle_pages(lib, 100);
  const std::string before = test::read_file(lib);
  Guarded<MeetingStore> store;
  // Opened directly, because the start-up check in open_meeting_database would find the damage
  // before the listing could.
  auto db = Database::open(lib);
  ASSERT_TRUE(db);
  store.lock()->connection = std::move(*db);

  std::size_t batches = 0;
  auto listed = list_meetings_batches_worker(store, 64 * 1024, [&](std::string&&) { ++batches; });
  ASSERT_FALSE(listed);
  const std::string prefix = "The meeting library at " + lib.string() + " is damaged: ";
  // rfind at position 0 matches only at the start, so a result of 0 means the message begins with
  // the prefix.
  EXPECT_EQ(listed.error().rfind(prefix, 0), 0u) << listed.error();
  // The failed listing leaves its error in the store, and the two reads after it answer with the
  // same text.
  EXPECT_EQ(store.lock()->library_error, listed.error());
  EXPECT_EQ(list_meetings_json_worker(store).error(), listed.error());
  EXPECT_EQ(storage_usage_worker(store).error(), listed.error());
  {
    auto locked = store.lock();
    EXPECT_FALSE(locked->connection.execute("DELETE FROM meetings WHERE id = 'm2999'"));
    EXPECT_FALSE(locked->connection.execute("UPDATE meetings SET title = 'renamed'"));
    // Replacing the connection closes the file before its bytes are compared.
    locked->connection = Database();
  }
  EXPECT_TRUE(test::read_file(lib) == before);
}

TEST_F(LibraryReadsTest, LibraryErrorAnswersTheListAndUsageOnly) {
  const std::string error =
      "Could not open the meeting library at /x: boom. Check folder permissions and free disk space, then restart "
      "Quorvane.";
  // The connection itself works and is empty, so the differences below come from this field alone.
  store_.lock()->library_error = error;
  EXPECT_EQ(list_meetings_json_worker(store_).error(), error);
  EXPECT_EQ(storage_usage_worker(store_).error(), error);
  auto check = recording_check_worker(store_, "m");
  // Two layers: the outer result says that the read worked, the inner one whether a row was found.
  ASSERT_TRUE(check);
  EXPECT_FALSE(*check);
  auto segments = transcript_segments_worker(store_, "m");
  ASSERT_TRUE(segments);
  EXPECT_TRUE(segments->empty());
}

TEST_F(LibraryReadsTest, RecordingCheckReads) {
  test::insert_meeting(db(), "good");
  test::insert_meeting(db(), "broken");
  test::insert_meeting(db(), "none");
  // Spaces around the JSON are accepted. The receipt names no system track, which must read as
  // absent and not as an error.
  exec(db(), "INSERT INTO recording_checks VALUES ('good', ' {\"microphone\":{\"written_seconds\":2,\"sound_detected\":true,"
             "\"finalized\":true,\"had_errors\":false}} '), ('broken', 'not json')");
  auto good = recording_check_worker(store_, "good");
  ASSERT_TRUE(good && *good);
  EXPECT_EQ((*good)->microphone->written_seconds, 2.0);
  EXPECT_FALSE((*good)->system);
  auto none = recording_check_worker(store_, "none");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto broken = recording_check_worker(store_, "broken");
  // A receipt that cannot be parsed is an error, unlike the missing row above, which is a success
  // without a value.
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("parse error"), std::string::npos) << broken.error();
  exec(db(), "DROP TABLE recording_checks");
  EXPECT_EQ(recording_check_worker(store_, "good").error(), "no such table: recording_checks");
}

TEST_F(LibraryReadsTest, StorageUsageCountsEachFolderOnce) {
  const fs::path shared = folder("shared", 100);
  const fs::path imported = folder("imported", 0);
  test::write_file(imported / "meeting.wav", std::string(50, 'm'));
  fs::create_directories(imported / "nested");
  test::write_file(imported / "nested" / "notes.md", std::string(7, 'n'));
  // Following either link would count the 100 bytes of the shared folder a second time.
  fs::create_symlink(shared / "microphone.wav", imported / "link.wav");
  fs::create_directory_symlink(shared, imported / "link-dir");

  // a and b name different tracks in one folder, and b's track does not exist: the folder decides
  // what is counted, not the file named.
  test::insert_meeting(db(), "a", "ready", "1", (shared / "microphone.wav").string(), "");
  test::insert_meeting(db(), "b", "ready", "2", "", (shared / "system-audio.wav").string());
  test::insert_meeting(db(), "imp", "recorded", "3", "", "", (imported / "meeting.wav").string());
  test::insert_meeting(db(), "pruned", "ready", "4");
  test::insert_meeting(db(), "gone", "ready", "5", (dir_ / "missing" / "microphone.wav").string(), "");

  auto usage = storage_usage_worker(store_);
  ASSERT_TRUE(usage) << usage.error();
  // 100 for the shared folder once, 50 for meeting.wav and 7 for the nested notes.md. The missing
  // folder adds nothing, yet all five rows count as meetings.
  EXPECT_EQ(usage->total_bytes, 157u);
  EXPECT_EQ(usage->meeting_count, 5u);
  EXPECT_EQ(serialize_storage_usage(*usage), "{\"total_bytes\":157,\"meeting_count\":5}");

  // A path stored as a blob fails the whole count with the column's type error.
  exec(db(), "UPDATE meetings SET system_audio_path = X'41' WHERE id = 'pruned'");
  EXPECT_EQ(storage_usage_worker(store_).error(),
            "Could not read meeting storage paths: Invalid column type Blob at index: 1, name: system_audio_path");

  // With foreign keys on, SQLite deletes the rows of a dropped parent table first, and that would
  // cascade; off, it is a plain drop.
  exec(db(), "PRAGMA foreign_keys = OFF; DROP TABLE meetings");
  EXPECT_EQ(storage_usage_worker(store_).error(), "Could not read meeting storage paths: no such table: meetings");
}

TEST_F(LibraryReadsTest, ListMeetingsAndSegments) {
  test::insert_meeting(db(), "a", "ready", "2026-01-01");
  test::insert_meeting(db(), "b", "ready", "2026-02-01");
  test::insert_segment(db(), "a", 0.5, "one");
  auto list = list_meetings_json_worker(store_);
  ASSERT_TRUE(list);
  const auto meetings = json::Json::parse(*list);
  ASSERT_EQ(meetings.size(), 2u);
  EXPECT_EQ(meetings[0]["id"], "b");
  auto segments = transcript_segments_worker(store_, "a");
  ASSERT_TRUE(segments);
  ASSERT_EQ(segments->size(), 1u);
  EXPECT_EQ((*segments)[0].text, "one");
}

TEST_F(LibraryReadsTest, FolderSyncRenamesIdFoldersAndWritesMissingFiles) {
  // ready, folder named by its id: renamed, then its files are written in the new place.
  const fs::path by_id = folder("m-id", 10);
  // ready, named folder without transcript.txt: files written.
  const fs::path named = folder("2026-01-01 Named", 10);
  // ready, named folder with transcript.txt: left alone.
  const fs::path complete = folder("2026-01-02 Complete", 10);
  test::write_file(complete / "transcript.txt", "x");
  // not ready: left alone; without a folder on disk: only the rename step, which finds a move
  // that was cut short.
  const fs::path interrupted = folder("int", 10);
  test::insert_meeting(db(), "m-id", "ready", "4", (by_id / "microphone.wav").string(), "");
  test::insert_meeting(db(), "named", "ready", "3", (named / "microphone.wav").string(), "");
  test::insert_meeting(db(), "complete", "ready", "2", (complete / "microphone.wav").string(), "");
  test::insert_meeting(db(), "int", "interrupted", "1", (interrupted / "microphone.wav").string(), "");
  test::insert_meeting(db(), "nofolder", "ready", "0", (dir_ / "nowhere" / "microphone.wav").string(), "");
  // ready, tracks deleted, its folder kept by retention and without its text files: written.
  const fs::path retained = folder("2026-01-04 Retained", 0);
  test::insert_meeting(db(), "retained", "ready", "5", "", "");
  ASSERT_TRUE(db().execute("INSERT INTO retained_meeting_folders (meeting_id, path) VALUES ('retained', '" +
                           retained.string() + "')"));

  std::vector<std::string> calls;
  FolderSyncSteps steps;
  steps.rename_meeting_folder = [&](MeetingStore& store, const std::string& id) {
    calls.push_back("rename " + id);
    if (!fs::exists(dir_ / "meetings" / id)) return;  // a folder gone: the step looks for a cut-short move
    const fs::path to = dir_ / "meetings" / "2026-01-03 Renamed";
    fs::rename(dir_ / "meetings" / id, to);
    // The new paths must be stored here, because the write step looks the folder up in the
    // database.
    ASSERT_TRUE(save_renamed_meeting_paths(store.connection, id, (to / "microphone.wav").string(), "", std::nullopt, to));
  };
  steps.write_meeting_files = [&](MeetingStore& store, const std::string& id) {
    // Read afresh, so the folder name in the recorded call shows that the rename was stored before
    // the write.
    auto m = get_meeting(store.connection, id);
    ASSERT_TRUE(m);
    calls.push_back("write " + id + " in " + fs::path(m->microphone_path).parent_path().filename().string());
  };
  sync_meeting_folders(store_, steps);
  // Rows run by descending started_at, from 5 down to 0. retained has no microphone path, so its
  // folder name is empty here. complete (2) and int (1) cause no call, and nofolder gets the
  // rename step but no write, since no folder turns up.
  EXPECT_EQ(calls, (std::vector<std::string>{"write retained in ", "rename m-id", "write m-id in 2026-01-03 Renamed",
                                             "write named in 2026-01-01 Named", "rename nofolder"}));
}

}  // namespace
}  // namespace qv
