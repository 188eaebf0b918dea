/*
 * Checks the functions that read and write meetings, jobs, segments and track paths directly on
 * db_, the connection the fixture supplies. Rows go in through helpers or raw SQL, some with
 * values of the wrong type, and results are compared with records, JSON text or SQL read back.
 * Failures are provoked by triggers that abort or by dropping a table, mostly at the end of a test
 * because nothing is repaired afterwards. The meeting list gets the closest look: its text must
 * equal that of the loaded records, whole or in batches, and its memory use is measured in page
 * faults.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/support/clock.hpp"
#include "app/support/json.hpp"
#include "app/support/log.hpp"
#include "storage/meeting_list_json.hpp"
#include "storage/meeting_paths.hpp"
#include "storage/meeting_queries.hpp"
#include "storage/record_json.hpp"
#include "tests/storage/storage_fixture.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::exec;
using test::scalar;

class QueriesTest : public test::LibraryTest {};

TEST_F(QueriesTest, LoadMeetingsNewestFirstAndEmptyWhenUnreadable) {
  // The rows go in neither oldest first nor newest first, so the expected order can come only from
  // sorting by start time.
  test::insert_meeting(db_, "old", "ready", "2026-01-01T09:00:00+00:00");
  test::insert_meeting(db_, "new", "ready", "2026-03-01T09:00:00+00:00");
  test::insert_meeting(db_, "mid", "ready", "2026-02-01T09:00:00+00:00");
  std::string order;
  for (const auto& m : load_meetings(db_)) order += m.id + ",";
  EXPECT_EQ(order, "new,mid,old,");

  exec(db_, "PRAGMA foreign_keys = OFF; DROP TABLE meetings");
  // The capture has to exist before the call whose message it collects. load_meetings returns a
  // plain list, so the log is what tells an unreadable table from an empty one.
  log::Capture capture;
  EXPECT_TRUE(load_meetings(db_).empty());
  EXPECT_TRUE(capture.contains(log::Level::Error, "quorvane::meeting", "Failed to prepare meeting list: no such table: meetings"));
  EXPECT_FALSE(get_meeting(db_, "new"));
}

// The list command's text is written straight from the rows: it must be the very text of the
// records' JSON documents, for every kind of value a row can hold.
// Rows holding every kind of value a row can hold, two of them unreadable (left out of lists).
void insert_every_kind_of_row(Database& db) {
  // Start times lie a month apart, which fixes the list order: this row is the oldest of the six
  // and comes last.
  test::insert_meeting(db, "plain", "ready", "2026-01-01T09:00:00+00:00", "/m/a.wav", "/m/b.wav", "/m/mix.wav");
  test::insert_meeting(db, "unicode", "processing", "2026-02-01T09:00:00+00:00");
  test::insert_meeting(db, "columns", "recorded", "2026-03-01T09:00:00+00:00");
  test::insert_meeting(db, "wrong type", "ready", "2026-04-01T09:00:00+00:00");
  test::insert_meeting(db, "integer duration", "interrupted", "2026-05-01T09:00:00+00:00");
  test::insert_meeting(db, "blob language", "ready", "2026-06-01T09:00:00+00:00");
  // This row strains the text writer: quotes, a backslash, control characters, bytes that are not
  // valid UTF-8 and a zero byte inside the transcript. Its notes name the key a twice, and its
  // highlights spell numbers in four different ways.
  exec(db,
       "UPDATE meetings SET title = 'Caf\u00e9 \u2014 \"Q&A\" \\ ' || char(1) || char(10) || char(9) || char(127) || "
       "' \U0001F399', transcript = 'x' || CAST(X'FF80' AS TEXT) || 'y' || char(0) || 'z', summary = '\u4e2d\u6587', "
       "ended_at = '2026-02-01T10:00:00+00:00', duration_seconds = 3599.5, processing_error = 'It \"broke\"', "
       "template_id = 'summary_prompt', transcription_model = 'parakeet-tdt-0.6b-v3', language = 'de', auto_summary = 1, "
       "action_items = '[\"Ship \\\"it\\\"\", \"\u00e9t\u00e9\"]', local_notes = '{\"b\":\"2\",\"a\":\"1\",\"a\":\"3\"}', "
       "highlights = '[1, 2.50, 1e2, -0.0]' WHERE id = 'unicode'");
  // These columns hold valid JSON of the wrong shape: numbers where texts belong, a list where a
  // map belongs, an object where a list belongs. The flag is a number other than 0 and 1.
  exec(db,
       "UPDATE meetings SET action_items = '[1, 2]', local_notes = '[\"not a map\"]', highlights = '{\"x\":1}', "
       "auto_summary = 7 WHERE id = 'columns'");
  // These three are not JSON at all: an empty text, plain words and an array cut off in the
  // middle.
  exec(db, "UPDATE meetings SET action_items = '', local_notes = 'not json', highlights = '[1,' WHERE id = 'plain'");
  // SQLite does not convert a blob stored in a text column, so this title makes the row
  // unreadable. The language blob below does the same to its row.
  exec(db, "UPDATE meetings SET title = X'3432' WHERE id = 'wrong type'");
  // A whole number is still a readable duration and must appear in the JSON as 7.0.
  exec(db, "UPDATE meetings SET duration_seconds = 7 WHERE id = 'integer duration'");
  exec(db, "UPDATE meetings SET language = X'6465' WHERE id = 'blob language'");
}

TEST_F(QueriesTest, ListTextIsTheRecordsJsonByteForByte) {
  // An empty table still gives a complete JSON array.
  EXPECT_EQ(meetings_json(db_).value(), "[]");
  insert_every_kind_of_row(db_);
  // The expected text takes the long way, rows to records to JSON, while meetings_json writes from
  // the rows directly. Any difference in order, escaping or number format between the two makes
  // the comparison fail.
  const std::string expected = serialize_meetings(load_meetings(db_));
  EXPECT_EQ(meetings_json(db_).value(), expected);
  // The unreadable rows are left out of both.
  EXPECT_EQ(expected.find("wrong type"), std::string::npos);
  EXPECT_EQ(expected.find("blob language"), std::string::npos);
  EXPECT_NE(expected.find("\"duration_seconds\":7.0"), std::string::npos);
  EXPECT_NE(expected.find("\"action_items\":[\"Ship \\\"it\\\"\",\"\u00e9t\u00e9\"]"), std::string::npos);
}

// The list handed over in batches: each batch a JSON array of whole meetings, handed over as soon
// as its text reaches the batch size, and the batches' elements joined are the list's very text.
TEST_F(QueriesTest, ListBatchesJoinToTheListTextSplitOnlyBetweenMeetings) {
  // Collects the batches of one run. The success check uses EXPECT because an ASSERT returns
  // without a value, which a lambda returning a list does not allow.
  auto batches_of = [&](std::size_t batch_bytes) {
    std::vector<std::string> batches;
    EXPECT_TRUE(meetings_json_batches(db_, batch_bytes, [&](std::string&& batch) { batches.push_back(std::move(batch)); }));
    return batches;
  };
  // Without meetings the callback is not called at all, whatever the size; there is no batch
  // holding "[]".
  EXPECT_TRUE(batches_of(1).empty());
  EXPECT_TRUE(batches_of(1 << 20).empty());

  insert_every_kind_of_row(db_);
  // These start in 2025, so they follow the earlier rows in the list. With the four readable ones
  // of those six, ten meetings are listed.
  for (int i = 1; i <= 6; ++i) {
    test::insert_meeting(db_, fmt::format("more {}", i), "ready", fmt::format("2025-0{}-01T09:00:00+00:00", i));
  }
  const std::string whole = meetings_json(db_).value();

  // One byte: every meeting is a batch of its own, and their texts joined are the list's text.
  std::vector<std::string> meetings;
  for (const std::string& batch : batches_of(1)) {
    // The parser is told to accept repeated keys; the row named unicode stores the key a twice in
    // its notes.
    auto parsed = json::parse(batch, {.reject_duplicate_keys = false});
    ASSERT_TRUE(parsed) << batch << ": " << parsed.error();
    ASSERT_TRUE(parsed->is_array() && parsed->size() == 1 && (*parsed)[0].is_object()) << batch;
    // Cutting the first and last character removes the brackets and leaves the bare text of one
    // meeting, ready to be joined again.
    meetings.push_back(batch.substr(1, batch.size() - 2));
  }
  EXPECT_EQ(meetings.size(), 10u);  // the readable rows
  EXPECT_EQ("[" + fmt::format("{}", fmt::join(meetings, ",")) + "]", whole);

  // Larger batches take the next meetings until the text reaches the size, and no further.
  // `reached`: the text of every meeting but the last is exactly that long.
  const std::size_t reached = whole.size() - meetings.back().size() - 2;
  // The two middle sizes lie on either side of the limit. At reached, the first nine meetings fill
  // a batch exactly and the tenth gets its own; one byte more and the batch is still open when the
  // tenth arrives, so all ten go together. Twice the whole size is not reached, so everything is
  // handed over at the end.
  for (std::size_t batch_bytes : {whole.size() / 3, reached, reached + 1, whole.size() * 2}) {
    std::vector<std::string> expected;
    std::string open;
    for (const std::string& meeting : meetings) {
      open += (open.empty() ? "[" : ",") + meeting;
      // The size is compared before the closing bracket is added, so that bracket does not count
      // towards it. exchange takes the finished text and leaves open empty, which makes the next
      // meeting start with a bracket again.
      if (open.size() >= batch_bytes) expected.push_back(std::exchange(open, std::string()) + "]");
    }
    // Meetings left over at the end form a last batch that may be shorter than the size asked for.
    if (!open.empty()) expected.push_back(open + "]");
    EXPECT_EQ(batches_of(batch_bytes), expected) << "batches of " << batch_bytes << " bytes";
  }
  EXPECT_GE(batches_of(whole.size() / 3).size(), 3u);
  EXPECT_EQ(batches_of(reached).size(), 2u);
  EXPECT_EQ(batches_of(reached + 1).size(), 1u);
}

// The list is made with room for every row at once. Grown step by step, each step moved the
// records into a fresh, larger block and freed the old one, and freeing those large blocks made
// the C library hand the whole freed heap back to the system: the next list of a large library
// then met every page of its records for the first time again, one fault each.
TEST_F(QueriesTest, SecondListOfALargeLibraryReusesTheFirstListsMemory) {
  // One statement makes all 6,000 rows. hex(zeroblob(4000)) is 8,000 zeros, each replaced by one
  // letter chosen by i % 26, so row 27 has a transcript of 8,000 times b. Start times count
  // minutes and seconds: row 61 starts at 10:01:01.
  exec(db_,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
       "INSERT INTO meetings (id, title, status, started_at, microphone_path, system_audio_path, transcript, created_at) "
       "SELECT 'm' || i, 'Meeting ' || i, 'ready', printf('2026-01-01T10:%02d:%02d+00:00', i / 60 % 60, i % 60), '', '', "
       "replace(hex(zeroblob(4000)), '0', char(97 + i % 26)), '2026-01-01T10:00:00+00:00' FROM n");
  // Minor page faults taken by the thread that lists (each is a page met for the first time), on
  // a thread of its own as the list command runs on a worker.
  auto list_on_a_worker = [&] {
    long faults = 0;
    std::size_t listed = 0;
    std::thread worker([&] {
      rusage before{}, after{};
      getrusage(RUSAGE_THREAD, &before);
      // The list is a temporary freed at the end of this statement, so its memory is back with the
      // allocator before the next list is made. The freeing also falls inside the measured span.
      listed = load_meetings(db_).size();
      getrusage(RUSAGE_THREAD, &after);
      faults = after.ru_minflt - before.ru_minflt;
    });
    // The worker writes both results through references, so they may be read only once it has been
    // joined.
    worker.join();
    EXPECT_EQ(listed, 6000u);
    return faults;
  };
  const long first = list_on_a_worker();
  const long second = list_on_a_worker();
  // 6,000 transcripts of 8,000 bytes: about 12,000 pages the first time.
  EXPECT_GT(first, 10000);
  // With 12,000 faults for the first list, the second has to stay below 3,000.
  EXPECT_LT(second, first / 4) << "first list " << first << " faults, second " << second;
}

TEST_F(QueriesTest, QueueTranscriptionNeedsTheMeeting) {
  // An unknown meeting is refused before a job is left behind, as the count of 0 shows.
  auto missing = queue_meeting_transcription(db_, "nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Meeting not found");
  EXPECT_EQ(scalar(db_, "SELECT COUNT(*) FROM processing_jobs"), "0");

  test::insert_meeting(db_, "m", "recorded");
  // Gives the meeting an old error, so that the check below can show queueing removes it.
  exec(db_, "UPDATE meetings SET processing_error = 'old failure' WHERE id = 'm'");
  auto queued = queue_meeting_transcription(db_, "m");
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_EQ(queued->status, "processing");
  EXPECT_FALSE(queued->processing_error);
  // Queueing changes two tables: the meeting becomes processing and a job row appears, already
  // running. The job's id is the meeting id, a colon and the kind.
  EXPECT_EQ(scalar(db_, "SELECT id || ' ' || status || ' ' || coalesce(error, '-') FROM processing_jobs"),
            "m:transcription running -");

  // The same refused update reads differently from the two functions: queueing puts its own prefix
  // before the message, switching on summaries passes it through bare.
  exec(db_, "CREATE TRIGGER no_updates BEFORE UPDATE ON meetings BEGIN SELECT RAISE(ABORT, 'locked'); END");
  EXPECT_EQ(queue_meeting_transcription(db_, "m").error(), "Failed to queue transcription: locked");
  EXPECT_EQ(set_meeting_auto_summary(db_, "m").error(), "locked");
}

TEST_F(QueriesTest, AutoSummaryIsSwitchedOn) {
  test::insert_meeting(db_, "m");
  auto m = set_meeting_auto_summary(db_, "m");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->auto_summary);
  // An UPDATE that matches no row is not an error to SQLite, so a missing meeting has to be
  // reported separately.
  EXPECT_EQ(set_meeting_auto_summary(db_, "none").error(), "Meeting not found");
}

TEST_F(QueriesTest, JobUpsertKeepsCreationTimeAndClearsError) {
  test::insert_meeting(db_, "m");
  upsert_processing_job(db_, "m", "transcription", "failed", "Disk full");
  // Both times are overwritten with a text that is no real time. Whether the next upsert keeps or
  // replaces each of them then shows without waiting for the clock to move on.
  exec(db_, "UPDATE processing_jobs SET created_at = 'first', updated_at = 'first'");
  // Same meeting and kind mean the same job id, so this call updates the existing row instead of
  // adding a second one.
  upsert_processing_job(db_, "m", "transcription", "running", std::nullopt);
  auto jobs = list_recent_jobs(db_);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].id, "m:transcription");
  EXPECT_EQ(jobs[0].status, "running");
  EXPECT_FALSE(jobs[0].error);
  EXPECT_EQ(jobs[0].created_at, "first");
  EXPECT_NE(jobs[0].updated_at, "first");
  EXPECT_TRUE(qv::clock::parse_rfc3339(jobs[0].updated_at));

  // A job for a meeting that does not exist is refused by the foreign key; not returned, but logged.
  log::Capture capture;
  // The function returns nothing, so a caller cannot see this failure; the single warning in the
  // log is its trace.
  upsert_processing_job(db_, "ghost", "speakers", "cancelled", std::nullopt);
  EXPECT_EQ(scalar(db_, "SELECT COUNT(*) FROM processing_jobs"), "1");
  EXPECT_EQ(capture.count(log::Level::Warn), 1u);
  EXPECT_TRUE(capture.contains(log::Level::Warn, "quorvane::meeting", "FOREIGN KEY constraint failed"));
}

TEST_F(QueriesTest, RecentJobsAreTheLatestThirty) {
  for (int i = 0; i < 31; ++i) {
    const std::string id = "m" + std::to_string(i);
    test::insert_meeting(db_, id);
    // The last column runs from second 00 to second 30, padded to two digits so that the texts
    // sort like times. The other time column is the same in each row and cannot decide the order.
    // Of the 31 jobs, m0 is the oldest and falls outside the limit of thirty.
    exec(db_, fmt::format("INSERT INTO processing_jobs VALUES ('{0}:transcription', '{0}', 'transcription', "
                          "'completed', NULL, 't', '2026-01-01T00:00:{1:02}+00:00')",
                          id, i));
  }
  auto jobs = list_recent_jobs(db_);
  ASSERT_EQ(jobs.size(), 30u);
  EXPECT_EQ(jobs.front().meeting_id, "m30");
  EXPECT_EQ(jobs.back().meeting_id, "m1");
}

TEST_F(QueriesTest, ActiveJobs) {
  test::insert_meeting(db_, "m");
  // Comparing with false is stricter than EXPECT_FALSE, which would also accept a failed query.
  EXPECT_EQ(meeting_has_active_jobs(db_, "m"), false);
  for (const char* status : {"queued", "running"}) {
    // The fixed id m:speakers makes each round replace the row of the round before, so one status
    // is tested at a time.
    exec(db_, fmt::format("INSERT OR REPLACE INTO processing_jobs VALUES ('m:speakers','m','speakers','{}',NULL,'t','t')",
                          status));
    EXPECT_EQ(meeting_has_active_jobs(db_, "m"), true) << status;
  }
  exec(db_, "UPDATE processing_jobs SET status = 'interrupted'");
  EXPECT_EQ(meeting_has_active_jobs(db_, "m"), false);
  // A check that cannot be made must come back as an error. Reading it as "no active jobs" would
  // hide the failure from the caller.
  exec(db_, "PRAGMA foreign_keys = OFF; DROP TABLE processing_jobs");
  EXPECT_EQ(meeting_has_active_jobs(db_, "m").error(), "Could not check background jobs: no such table: processing_jobs");
}

TEST_F(QueriesTest, SegmentsAndTranscriptRebuild) {
  test::insert_meeting(db_, "m");
  // A meeting without segments is no failure; its transcript becomes the empty text.
  ASSERT_TRUE(rebuild_meeting_transcript(db_, "m"));
  EXPECT_EQ(scalar(db_, "SELECT transcript FROM meetings"), "");

  // Inserted out of time order, with an empty text and two equal start times, to test sorting and
  // joining together.
  test::insert_segment(db_, "m", 5.0, "last");
  test::insert_segment(db_, "m", 1.0, "first", "You");
  test::insert_segment(db_, "m", 3.0, "");
  test::insert_segment(db_, "m", 3.0, " same start ");
  ASSERT_TRUE(rebuild_meeting_transcript(db_, "m"));
  // The texts are joined by one space each, neither trimmed nor skipped when empty. After first
  // come the separator, the empty text, another separator and the leading space of the next text:
  // three spaces. Before last there are two.
  EXPECT_EQ(scalar(db_, "SELECT transcript FROM meetings"), "first   same start  last");

  auto segments = load_transcript_segments(db_, "m");
  ASSERT_TRUE(segments);
  ASSERT_EQ(segments->size(), 4u);
  EXPECT_EQ((*segments)[0].speaker, "You");
  EXPECT_EQ((*segments)[1].text, "");  // equal starts keep insertion order
  EXPECT_EQ((*segments)[2].text, " same start ");
  // An id without segments gives an empty list, not an error.
  EXPECT_TRUE(load_transcript_segments(db_, "other")->empty());

  exec(db_, "CREATE TRIGGER no_updates BEFORE UPDATE ON meetings BEGIN SELECT RAISE(ABORT, 'read only'); END");
  EXPECT_EQ(rebuild_meeting_transcript(db_, "m").error(), "Failed to rebuild transcript: read only");
  exec(db_, "PRAGMA foreign_keys = OFF; DROP TABLE transcript_segments");
  EXPECT_EQ(load_transcript_segments(db_, "m").error(),
            "Failed to load transcript segments: no such table: transcript_segments");
}

TEST_F(QueriesTest, RetainedFolderFallsBackToTheStoredRow) {
  test::insert_meeting(db_, "pruned");
  test::insert_meeting(db_, "bare");
  test::insert_meeting(db_, "tracks", "ready", "t", "", "/lib/m1/system-audio.wav");
  // Three situations: pruned has a retained entry but no track paths that give a folder, bare has
  // neither, and tracks has both, pointing to different places. For tracks the folder of its audio
  // path wins over the retained entry.
  exec(db_, "INSERT INTO retained_meeting_folders VALUES ('pruned', '/lib/pruned'), ('tracks', '/elsewhere')");
  EXPECT_EQ(retained_meeting_folder(db_, *get_meeting(db_, "pruned")), fs::path("/lib/pruned"));
  EXPECT_EQ(retained_meeting_folder(db_, *get_meeting(db_, "bare")), std::nullopt);
  EXPECT_EQ(retained_meeting_folder(db_, *get_meeting(db_, "tracks")), fs::path("/lib/m1"));
}

TEST(MeetingPaths, FolderFromPathsAndMovedTrackPaths) {
  // The word none marks a missing result, which keeps it apart from the empty folder that a bare
  // file name gives.
  const auto folder = [](std::string mic, std::string sys, std::optional<std::string> mixed) {
    Meeting m;
    m.microphone_path = std::move(mic);
    m.system_audio_path = std::move(sys);
    m.mixed_audio_path = std::move(mixed);
    auto f = meeting_folder_from_paths(m);
    return f ? f->string() : std::string("none");
  };
  // The microphone path comes first, then the system track, then the mix. A path that is empty or
  // has no parent passes the choice on to the next.
  EXPECT_EQ(folder("/a/microphone.wav", "/b/system-audio.wav", "/c/meeting.wav"), "/a");
  EXPECT_EQ(folder("", "/b/system-audio.wav", std::nullopt), "/b");
  EXPECT_EQ(folder("/", "", "/c/meeting.wav"), "/c");  // a root has no parent
  EXPECT_EQ(folder("", "", "/c/sub/meeting.wav"), "/c/sub");
  EXPECT_EQ(folder("", "", std::nullopt), "none");
  EXPECT_EQ(folder("", "", ""), "none");
  EXPECT_EQ(folder("microphone.wav", "", std::nullopt), "");  // a bare name: the empty folder

  const fs::path to("/lib/2026-01-01 Sync");
  // The file name is kept and the folder before it replaced. Paths without a usable file name,
  // such as the empty text, a root or one ending in two dots, come back unchanged.
  EXPECT_EQ(moved_track_path(to, ""), "");
  EXPECT_EQ(moved_track_path(to, "/lib/id/microphone.wav"), "/lib/2026-01-01 Sync/microphone.wav");
  EXPECT_EQ(moved_track_path(to, "/"), "/");
  EXPECT_EQ(moved_track_path(to, "/lib/.."), "/lib/..");
}

TEST_F(QueriesTest, RenamedPathsAreSavedTogetherOrNotAtAll) {
  test::insert_meeting(db_, "m", "ready", "t", "/lib/m/microphone.wav", "/lib/m/system-audio.wav", "/lib/m/meeting.wav");
  exec(db_, "INSERT INTO retained_meeting_folders VALUES ('m', '/lib/m')");
  // nullopt for the mix is written as NULL, so the earlier path of the mixed file does not survive
  // the save.
  ASSERT_TRUE(save_renamed_meeting_paths(db_, "m", "/lib/n/microphone.wav", "/lib/n/system-audio.wav", std::nullopt,
                                         "/lib/n"));
  EXPECT_EQ(scalar(db_, "SELECT microphone_path || '|' || system_audio_path || '|' || coalesce(mixed_audio_path, 'NULL') "
                        "|| '|' || (SELECT path FROM retained_meeting_folders) FROM meetings"),
            "/lib/n/microphone.wav|/lib/n/system-audio.wav|NULL|/lib/n");

  // The trigger blocks the retained folder alone. The meeting's own paths could still be written,
  // so finding the earlier microphone path below shows that the two updates stand or fall
  // together.
  exec(db_, "CREATE TRIGGER stop_retained BEFORE UPDATE ON retained_meeting_folders BEGIN SELECT RAISE(ABORT, 'no room'); END");
  auto failed = save_renamed_meeting_paths(db_, "m", "/lib/o/microphone.wav", "/lib/o/system-audio.wav",
                                           "/lib/o/meeting.wav", "/lib/o");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no room");
  EXPECT_EQ(scalar(db_, "SELECT microphone_path FROM meetings"), "/lib/n/microphone.wav");
  // The connection is usable again afterwards (no transaction left open).
  EXPECT_EQ(scalar(db_, "SELECT COUNT(*) FROM meetings"), "1");
  // The SELECT above would also work inside an open transaction, but BEGIN would not, so this is
  // the line that proves none is left.
  EXPECT_TRUE(db_.begin());
}

TEST_F(QueriesTest, RowWritersOfRecorderImportAndStop) {
  ASSERT_TRUE(insert_recording_meeting(db_, "r", "Sync", "2026-01-01T10:00:00+00:00", "/r/microphone.wav",
                                       "/r/system-audio.wav"));
  // An import is stored with its single file as the mix and an empty microphone path. Its end is
  // set equal to its start, so the length of 61.5 seconds has to be read from the duration column,
  // not worked out from the two times.
  ASSERT_TRUE(insert_imported_meeting(db_, "i", "Imported audio", "2026-01-02T10:00:00+00:00", 61.5, "/i/meeting.wav"));
  auto r = get_meeting(db_, "r");
  auto i = get_meeting(db_, "i");
  ASSERT_TRUE(r && i);
  EXPECT_EQ(r->status, "recording");
  EXPECT_EQ(r->created_at, r->started_at);
  EXPECT_FALSE(r->ended_at);
  EXPECT_EQ(i->status, "recorded");
  EXPECT_EQ(i->ended_at, i->started_at);
  EXPECT_EQ(i->duration_seconds, 61.5);
  EXPECT_EQ(i->microphone_path, "");
  EXPECT_EQ(i->mixed_audio_path, "/i/meeting.wav");
  // An id already in use is refused with SQLite's own message, and the first row is not
  // overwritten.
  EXPECT_EQ(insert_recording_meeting(db_, "r", "Again", "t", "", "").error(), "UNIQUE constraint failed: meetings.id");

  ASSERT_TRUE(store_recording_check(db_, "r", {SavedTrackCheck{1.0, true, true, false}, std::nullopt}));
  // A second check for the same meeting is accepted and takes the place of the first. Tracks
  // without a check are written as null, not left out.
  ASSERT_TRUE(store_recording_check(db_, "r", {std::nullopt, std::nullopt}));
  EXPECT_EQ(scalar(db_, "SELECT receipt FROM recording_checks"), "{\"microphone\":null,\"system\":null}");
}

}  // namespace
}  // namespace qv
