/*
 * Runs the library commands (list, read, measure, rename, edit, replace, delete) by name with JSON
 * arguments, then checks the answer, the database rows and the files on disk together. A test
 * seeds rows directly, often with a real folder from meeting_with_folder, because renames, edits
 * and deletions have to keep rows and files in step. Failures are provoked with SQLite triggers,
 * with folders placed where files should be, and through the shared meeting store in
 * context.state. After a failure the tests check that rows and files are as they were.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/library_commands.hpp"
#include "tests/commands/command_fixture.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

class LibraryCommandsTest : public CommandTest {
 protected:
  // A ready meeting with two tracks, a transcript file and a segment, in its own folder.
  fs::path meeting_with_folder(const std::string& id, const std::string& folder_name) {
    fs::path folder = dir / folder_name;
    fs::create_directories(folder);
    write_file(folder / "microphone.wav", "mic");
    write_file(folder / "system-audio.wav", "sys");
    write_file(folder / "transcript.txt", "old");
    write_file(folder / "notes.md", "notes");
    // The stored track paths are what link the meeting to its folder; the folder name itself is
    // not in the row and may differ from the id.
    insert_meeting(db(), id, "ready", "2026-01-01T10:00:00+00:00", (folder / "microphone.wav").string(),
                   (folder / "system-audio.wav").string());
    insert_segment(db(), id, 0.0, "hello there");
    return folder;
  }
};

TEST_F(LibraryCommandsTest, ListsReadsAndMeasuresTheLibrary) {
  // Meetings and segments go in against the order expected back, so the newest meeting first and
  // the earliest segment first cannot come from insertion order.
  insert_meeting(db(), "old", "ready", "2026-01-01T10:00:00+00:00");
  insert_meeting(db(), "new", "ready", "2026-02-01T10:00:00+00:00");
  insert_segment(db(), "new", 5.0, "second", "Ana");
  insert_segment(db(), "new", 1.0, "first");

  auto list = call("list_meetings");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["id"], "new");
  // The count covers a meeting's fields in the answer, so adding or removing one has to be
  // reflected here.
  EXPECT_EQ((*list)[0].size(), 20u);

  auto segments = call("get_meeting_transcript_segments", R"({"id":"new"})");
  ASSERT_TRUE(segments) << segments.error();
  EXPECT_EQ(segments->dump(),
            R"([{"start_seconds":1.0,"end_seconds":2.0,"text":"first","speaker":null},)"
            R"({"start_seconds":5.0,"end_seconds":6.0,"text":"second","speaker":"Ana"}])");
  EXPECT_EQ(call("get_meeting_transcript_segments", R"({"id":"nobody"})")->dump(), "[]");

  // Two meetings in one folder: the folder counts once, the meetings twice.
  fs::path shared = dir / "shared";
  fs::create_directories(shared);
  write_file(shared / "a.wav", std::string(100, 'a'));
  write_file(shared / "b.wav", std::string(50, 'b'));
  // Without a WHERE clause this points both meetings at a.wav. b.wav belongs to no row but lies in
  // the folder, so the total is 100 + 50 = 150 bytes; counting the folder once for each meeting
  // would give 300.
  exec(db(), "UPDATE meetings SET microphone_path = '" + (shared / "a.wav").string() + "'");
  auto usage = call("get_meetings_storage_usage");
  ASSERT_TRUE(usage) << usage.error();
  EXPECT_EQ(usage->dump(), R"({"total_bytes":150,"meeting_count":2})");

  // After a failed open at start-up the list and the usage answer the stored text; segments
  // are still read.
  context.state->meeting_store.lock()->library_error = "Failed to open meeting database: disk on fire";
  // The lock taken above lasts until the end of its own statement, so the store is free again when
  // the commands run.
  EXPECT_EQ(refusal("list_meetings"), "Failed to open meeting database: disk on fire");
  EXPECT_EQ(refusal("get_meetings_storage_usage"), "Failed to open meeting database: disk on fire");
  EXPECT_TRUE(call("get_meeting_transcript_segments", R"({"id":"new"})"));
}

TEST_F(LibraryCommandsTest, RenameMovesTheFolderAndRewritesTheTextFiles) {
  fs::path folder = meeting_with_folder("m1", "m1");
  auto renamed = call("rename_meeting", R"({"id":"m1","title":"  Weekly sync  "})");
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ((*renamed)["title"], "Weekly sync");
  // The new folder is taken from the answer's track path, because its full name is chosen by the
  // command. The transcript file has to be there with the title as its first line, in place of the
  // old content.
  fs::path moved = fs::path((*renamed)["microphone_path"].get<std::string>()).parent_path();
  EXPECT_NE(moved, folder);
  EXPECT_NE(moved.filename().string().find("Weekly sync"), std::string::npos);
  EXPECT_EQ(read_file(moved / "transcript.txt").rfind("Weekly sync\n", 0), 0u);

  auto blank = call("rename_meeting", R"({"id":"m1","title":" \t "})");
  ASSERT_TRUE(blank);
  EXPECT_EQ((*blank)["title"].get<std::string>().rfind("Meeting \u00b7 ", 0), 0u);
  // Titles are cut at 160, so 40 of these 200 letters are dropped. A blank title, as above, falls
  // back to a generated one instead of being refused.
  auto cut = call("rename_meeting", json::to_compact({{"id", "m1"}, {"title", std::string(200, 'x')}}));
  EXPECT_EQ((*cut)["title"], std::string(160, 'x'));

  EXPECT_EQ(refusal("rename_meeting", R"({"id":"nobody","title":"x"})"), "Meeting not found");
  EXPECT_EQ(refusal("rename_meeting", R"({"id":"m1"})"),
            "invalid args `title` for command `rename_meeting`: command rename_meeting missing required key title");
}

TEST_F(LibraryCommandsTest, SpeakerAndSegmentEditsGoThroughTheirStore) {
  meeting_with_folder("m1", "m1");
  insert_segment(db(), "m1", 3.0, "second line", "Ana");

  auto renamed = call("rename_speaker", R"({"meetingId":"m1","currentName":"Ana","newName":" Bea ","merge":false})");
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ((*renamed)[1]["speaker"], "Bea");
  // Ana is already gone at this point, yet the answer is about the missing key: arguments are
  // checked before the speaker is looked up, and merge has no default.
  EXPECT_EQ(refusal("rename_speaker", R"({"meetingId":"m1","currentName":"Ana","newName":"Bea"})"),
            "invalid args `merge` for command `rename_speaker`: command rename_speaker missing required key merge");
  EXPECT_EQ(refusal("rename_speaker", R"({"meetingId":"m1","currentName":"Zed","newName":"Bea","merge":false})"),
            "Speaker not found in this meeting");

  // originalText has to match the stored text, which catches an edit based on an old view of the
  // segment. The whole number 3 finds the row stored as 3.0, the new text is trimmed, and an empty
  // speaker is stored as null.
  auto edited = call("update_transcript_segment",
                     R"({"meetingId":"m1","startSeconds":3,"originalText":"second line","newText":" fixed ","speaker":""})");
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ((*edited)[1]["text"], "fixed");
  EXPECT_TRUE((*edited)[1]["speaker"].is_null());
  // The meeting's own transcript column joins the segment texts with spaces and has to be rebuilt
  // after an edit, as does transcript.txt.
  EXPECT_EQ(scalar("SELECT transcript FROM meetings WHERE id = 'm1'"), "hello there fixed");
  EXPECT_NE(read_file(dir / "m1" / "transcript.txt").find("fixed"), std::string::npos);

  EXPECT_EQ(refusal("update_transcript_segment",
                    R"({"meetingId":"m1","startSeconds":3,"originalText":"second line","newText":"again"})"),
            "That transcript segment changed before it could be saved");
  // A number sent as a string is refused, not converted. The parser's own wording follows the
  // colon, so only the start is compared.
  EXPECT_EQ(refusal("update_transcript_segment",
                    R"({"meetingId":"m1","startSeconds":"3","originalText":"fixed","newText":"again"})")
                .rfind("invalid args `startSeconds` for command `update_transcript_segment`: ", 0),
            0u);
  EXPECT_EQ(scalar("SELECT text FROM transcript_segments WHERE start_seconds = 3"), "fixed");
}

TEST_F(LibraryCommandsTest, ReplaceAllIsExactAndAllOrNothing) {
  insert_meeting(db(), "m1");
  insert_segment(db(), "m1", 0.0, "aaa Cat");
  insert_segment(db(), "m1", 1.0, "cat and cat");
  insert_segment(db(), "m1", 2.0, "dog");

  struct Row {
    const char* search;
    const char* replacement;
    const char* error;
  };
  for (const Row& row : {Row{"", "x", "Enter text to find"}, Row{"CAT", "x", "No matches found"},
                         Row{"bird", "x", "No matches found"}}) {
    EXPECT_EQ(refusal("replace_all_transcript_text",
                      json::to_compact({{"meetingId", "m1"}, {"search", row.search}, {"replacement", row.replacement}})),
              row.error)
        << row.search;
  }

  // In "aaa Cat" the first two letters match and become b, and the single a left over is no match,
  // giving "ba Cat".
  auto replaced = call("replace_all_transcript_text", R"({"meetingId":"m1","search":"aa","replacement":"b"})");
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ((*replaced)[0]["text"], "ba Cat");
  // The inserted text is not searched again, and an empty result is stored.
  replaced = call("replace_all_transcript_text", R"({"meetingId":"m1","search":"cat","replacement":"cat cat"})");
  EXPECT_EQ((*replaced)[1]["text"], "cat cat and cat cat");
  EXPECT_EQ(call("replace_all_transcript_text", R"({"meetingId":"m1","search":"dog","replacement":""})")->at(2)["text"],
            "");
  // The trailing space is expected: the third segment is now empty but is still joined with a
  // space before it.
  EXPECT_EQ(scalar("SELECT transcript FROM meetings WHERE id = 'm1'"), "ba Cat cat cat and cat cat ");

  // A failing write in the middle rolls every replacement back.
  exec(db(),
       "CREATE TRIGGER no_and BEFORE UPDATE ON transcript_segments WHEN NEW.text LIKE '%and%' "
       "BEGIN SELECT RAISE(ABORT, 'segment locked'); END");
  // The first segment would become "bA CAt", which the trigger lets through. The second would
  // contain "And", and SQLite's LIKE ignores ASCII case, so its update aborts. The first segment
  // and the joined transcript must then read as before.
  EXPECT_EQ(refusal("replace_all_transcript_text", R"({"meetingId":"m1","search":"a","replacement":"A"})"),
            "Failed to replace transcript text: segment locked");
  EXPECT_EQ(scalar("SELECT text FROM transcript_segments WHERE start_seconds = 0"), "ba Cat");
  EXPECT_EQ(scalar("SELECT transcript FROM meetings WHERE id = 'm1'"), "ba Cat cat cat and cat cat ");
}

TEST(ReplaceOccurrences, LeftToRightWithoutOverlap) {
  EXPECT_EQ(commands::replace_occurrences("aaa", "aa", "x"), "xa");
  // The replacement contains the search text. Each of the two original matches is replaced once,
  // giving four pairs; searching the output again would never end.
  EXPECT_EQ(commands::replace_occurrences("abab", "ab", "abab"), "abababab");
  EXPECT_EQ(commands::replace_occurrences("héllo héllo", "é", "e"), "hello hello");
}

TEST_F(LibraryCommandsTest, DeleteRemovesTheMeetingFilesAndRows) {
  fs::path folder = meeting_with_folder("m1", "m1");
  write_file(folder / "original.MP3", "source");
  exec(db(), "INSERT INTO processing_jobs (id, meeting_id, kind, status, created_at, updated_at) "
             "VALUES ('m1:transcription', 'm1', 'transcription', 'completed', 'x', 'x')");
  exec(db(), "INSERT INTO recording_checks (meeting_id, receipt) VALUES ('m1', '{}')");
  fs::remove(folder / "system-audio.wav");  // a missing track does not stop the deletion

  ASSERT_TRUE(call("delete_meeting", R"({"id":"m1"})"));
  // The folder can go only once it is empty, so this also shows that original.MP3 was recognised
  // as the imported source despite its capital extension.
  EXPECT_FALSE(fs::exists(folder));
  for (const char* table : {"meetings", "transcript_segments", "processing_jobs", "recording_checks"}) {
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  }

  // Other files keep the folder.
  folder = meeting_with_folder("m2", "m2");
  write_file(folder / "keep.txt", "mine");
  ASSERT_TRUE(call("delete_meeting", R"({"id":"m2"})"));
  EXPECT_TRUE(fs::exists(folder / "keep.txt"));
  EXPECT_FALSE(fs::exists(folder / "microphone.wav"));
  EXPECT_FALSE(fs::exists(folder / "transcript.txt"));
}

TEST_F(LibraryCommandsTest, DeleteNeverTouchesFilesOutsideTheMeetingFolder) {
  fs::path folder = meeting_with_folder("m1", "m1");
  fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  write_file(elsewhere / "meeting.wav", "someone else's");
  // The mixed track points into another folder, once directly and once through "..".
  exec(db(), "UPDATE meetings SET mixed_audio_path = '" + (folder / ".." / "elsewhere" / "meeting.wav").string() + "'");
  // The row is about to name link.wav instead, so the old track is taken away first and cannot be
  // what keeps the folder from being removed.
  fs::remove(folder / "system-audio.wav");
  fs::create_symlink(elsewhere / "meeting.wav", folder / "link.wav");
  exec(db(), "UPDATE meetings SET system_audio_path = '" + (folder / "link.wav").string() + "'");

  ASSERT_TRUE(call("delete_meeting", R"({"id":"m1"})"));
  EXPECT_EQ(read_file(elsewhere / "meeting.wav"), "someone else's");
  EXPECT_FALSE(fs::exists(folder));  // the link itself went with the folder

  // A bare file name has no folder: nothing in the working folder is touched.
  insert_meeting(db(), "bare", "ready", "2026-01-01T10:00:00+00:00", "microphone.wav");
  write_file(elsewhere / "microphone.wav", "mic");
  write_file(elsewhere / "transcript.txt", "someone else's notes");
  const fs::path previous = fs::current_path();
  // The working folder belongs to the whole process. It is put back before the ASSERT, which would
  // leave the test early on failure and let later tests run from here.
  fs::current_path(elsewhere);
  auto deleted = call("delete_meeting", R"({"id":"bare"})");
  fs::current_path(previous);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_TRUE(fs::exists(elsewhere / "microphone.wav"));
  EXPECT_TRUE(fs::exists(elsewhere / "transcript.txt"));
  // The row is deleted even though its files are left alone.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM meetings"), "0");
}

TEST_F(LibraryCommandsTest, DeleteRefusalsChangeNothing) {
  fs::path folder = meeting_with_folder("m1", "m1");
  insert_meeting(db(), "busy", "processing");
  insert_meeting(db(), "queued", "recorded");
  exec(db(), "INSERT INTO processing_jobs (id, meeting_id, kind, status, created_at, updated_at) "
             "VALUES ('queued:transcription', 'queued', 'transcription', 'queued', 'x', 'x')");
  auto recording = std::make_unique<ActiveRecording>();
  recording->meeting_id = "m1";
  context.state->meeting_store.lock()->recording = std::move(recording);

  struct Row {
    const char* id;
    const char* error;
  };
  // Three separate checks are covered: m1 is being recorded although its status is ready, busy is
  // refused for its own status, and queued for its job row although the meeting itself is only
  // recorded.
  for (const Row& row : {Row{"m1", "Stop the active meeting before deleting it"}, Row{"nobody", "Meeting not found"},
                         Row{"busy", "Finish or cancel this meeting's background jobs before deleting it"},
                         Row{"queued", "Finish or cancel this meeting's background jobs before deleting it"}}) {
    EXPECT_EQ(refusal("delete_meeting", json::to_compact({{"id", row.id}})), row.error) << row.id;
  }
  // Cleared so that the deletions below get past the recording check and fail for their own
  // reasons.
  context.state->meeting_store.lock()->recording.reset();

  // The database refuses: every file stays.
  exec(db(), "CREATE TRIGGER keep_m1 BEFORE DELETE ON meetings BEGIN SELECT RAISE(ABORT, 'kept'); END");
  // Together with the blocked files further down, this fixes the order of effects: no file may go
  // if the database refuses, and the row deletion may not become final while a file cannot be
  // removed.
  EXPECT_EQ(refusal("delete_meeting", R"({"id":"m1"})"), "Failed to delete meeting: kept");
  for (const char* name : {"microphone.wav", "system-audio.wav", "transcript.txt", "notes.md"}) {
    EXPECT_TRUE(fs::exists(folder / name)) << name;
  }
  exec(db(), "DROP TRIGGER keep_m1");

  // A file that cannot be removed (a folder in its place) stops the deletion with the row kept.
  struct Blocked {
    const char* name;
    const char* error;
  };
  // A folder with something inside cannot be removed as a file would be, whatever the user's
  // rights. original.wav was never written, and fs::remove accepts a missing name. Each obstacle
  // is cleared at the end of its round, and a missing file does not stop a deletion, so the next
  // round reaches its own file.
  for (const Blocked& row : {Blocked{"notes.md", "Could not delete meeting notes: "},
                             Blocked{"original.wav", "Could not delete imported audio: "},
                             Blocked{"microphone.wav", "Could not delete meeting audio: "}}) {
    fs::remove(folder / row.name);
    fs::create_directories(folder / row.name / "inner");
    EXPECT_EQ(refusal("delete_meeting", R"({"id":"m1"})").rfind(row.error, 0), 0u) << row.name;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM meetings WHERE id = 'm1'"), "1") << row.name;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM transcript_segments WHERE meeting_id = 'm1'"), "1") << row.name;
    fs::remove_all(folder / row.name);
  }
}

TEST_F(LibraryCommandsTest, DatabaseFailuresAreAnsweredAndChangeNothing) {
  meeting_with_folder("m1", "m1");
  // The trigger fires only for updates that set the title. The rename must then leave the folder
  // under its old name, or the stored track paths would point to nothing.
  exec(db(), "CREATE TRIGGER fixed_title BEFORE UPDATE OF title ON meetings BEGIN SELECT RAISE(ABORT, 'read only'); END");
  EXPECT_EQ(refusal("rename_meeting", R"({"id":"m1","title":"New"})"), "Failed to rename meeting: read only");
  EXPECT_EQ(scalar("SELECT title FROM meetings WHERE id = 'm1'"), "Meeting m1");
  EXPECT_TRUE(fs::exists(dir / "m1" / "microphone.wav"));
}

}  // namespace
}  // namespace qv::test
