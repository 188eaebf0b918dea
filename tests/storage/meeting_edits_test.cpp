/*
 * Runs speaker renames, transcript segment edits and preference changes against a SQLite file in a
 * temporary folder. The fixture seeds two meetings, each test passes the shared guarded store to
 * an edit function, and plain SQL then shows what the tables hold. The edit functions that change
 * speakers or text also get a writer callback, which here notes the meeting id instead of writing
 * files. A refused or failed edit must therefore leave both the rows and that list of ids as they
 * were.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/meeting_edits.hpp"
#include "storage/meeting_queries.hpp"
#include "tests/storage/storage_fixture.hpp"

namespace qv {
namespace {

using test::exec;
using test::scalar;

// Members are destroyed in reverse order of declaration, so store_ and the connection in it go
// before dir_, the folder holding the database file. files_written_ stands before writer_ because
// the callback appends to it.
class EditsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_meeting_database(dir_ / "meetings.sqlite3");
    ASSERT_TRUE(opened);
    // The connection is moved into the store, so the tests' own SQL and the edit functions work on
    // the same one. That lets a trigger or a dropped table set up by a test reach the code under
    // test.
    store_.lock()->connection = std::move(opened->connection);
    test::insert_meeting(db(), "m");
    test::insert_meeting(db(), "other");
    test::insert_segment(db(), "m", 0.0, "Hello", "You");
    test::insert_segment(db(), "m", 1.0, "Hi there", "Alice");
    // bob and Bob differ in letter case alone, which lets the rename tests show that both
    // spellings count as one speaker. The second meeting has an Alice too, to show that a rename
    // stays inside its own meeting.
    test::insert_segment(db(), "m", 2.0, "Morning", "bob");
    test::insert_segment(db(), "m", 3.0, "Indeed", "Bob");
    test::insert_segment(db(), "m", 4.0, "Right", "speaker 1");
    test::insert_segment(db(), "other", 0.0, "Elsewhere", "Alice");
  }

  // The guard is a temporary that ends with the return statement, so a test does not hold the lock
  // while it hands the same store_ to an edit function.
  Database& db() { return store_.lock()->connection; }
  // Speakers of the meeting in time order, "-" for none.
  std::string speakers(const std::string& id = "m") {
    // group_concat skips NULL, so without coalesce a segment whose speaker was cleared would drop
    // out of the text unnoticed. The inner SELECT sorts by start time, giving for the seeded rows
    // "You,Alice,bob,Bob,speaker 1".
    return scalar(db(), "SELECT group_concat(coalesce(speaker, '-'), ',') FROM (SELECT speaker FROM transcript_segments "
                        "WHERE meeting_id = '" + id + "' ORDER BY start_seconds)");
  }
  // Merging is off unless a test asks for it, so a clash with another speaker's name is refused by
  // default.
  Result<std::vector<TranscriptSegment>> rename(const std::string& from, const std::string& to, bool merge = false) {
    return rename_speaker_in_store(store_, "m", from, to, merge, writer_);
  }

  test::TempHome home_;
  test::TempDir dir_;
  Guarded<MeetingStore> store_;
  std::vector<std::string> files_written_;
  MeetingFilesWriter writer_ = [this](MeetingStore&, const std::string& id) { files_written_.push_back(id); };
};

TEST_F(EditsTest, RenameRefusals) {
  // Exactly at the limit; the case that appends one more n has 81 characters and must be refused.
  const std::string name80(80, 'n');
  struct Case {
    std::string from, to;
    std::string error;
  };
  // Names are trimmed and compared without regard to letter case: "YOU " still counts as the
  // microphone speaker, a lone tab counts as empty, and "BOB" clashes with the seeded Bob. Too
  // long a name and a name with a control character (a line break, or 0x7F) get different
  // messages.
  const Case cases[] = {
      {"  ", "Bob", "Speaker names cannot be empty"},
      {"Alice", "\t", "Speaker names cannot be empty"},
      {"You", "Me", "The microphone speaker is always labeled You"},
      {"you", "Me", "The microphone speaker is always labeled You"},
      {"YOU ", "Me", "The microphone speaker is always labeled You"},
      {"Alice", "yOu", "You is reserved for the microphone speaker"},
      {"Alice", name80 + "n", "Speaker names must be 80 characters or fewer"},
      {"Alice", "Ann\nMarie", "Speaker names must be one line and at most 80 characters"},
      {"Alice", "Ann\x7F", "Speaker names must be one line and at most 80 characters"},
      {"Zed", "Ann", "Speaker not found in this meeting"},
      {"Alice", "BOB", "That name is already used by another speaker"},
  };
  for (const auto& c : cases) {
    auto r = rename(c.from, c.to);
    ASSERT_FALSE(r) << c.from << " -> " << c.to;
    EXPECT_EQ(r.error(), c.error) << c.from << " -> " << c.to;
  }
  // All cases ran on the same rows, so this one look at the end covers the whole table of
  // refusals.
  EXPECT_EQ(speakers(), "You,Alice,bob,Bob,speaker 1");
  EXPECT_TRUE(files_written_.empty());
}

TEST_F(EditsTest, RenameAndMerge) {
  // 80 characters after trimming are accepted; only this meeting's segments change.
  const std::string long_name(80, 'a');
  auto r = rename(" Alice ", "  " + long_name + " ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(speakers(), "You," + long_name + ",bob,Bob,speaker 1");
  EXPECT_EQ(speakers("other"), "Alice");
  // One successful rename calls the writer once, with the id of the edited meeting.
  EXPECT_EQ(files_written_, std::vector<std::string>{"m"});
  // The answer is the meeting's full list in time order, not just the changed segments; index 1 is
  // the one starting at 1.0.
  ASSERT_EQ(r->size(), 5u);
  EXPECT_EQ((*r)[1].speaker, long_name);

  // A change of letter case only needs no merge; every spelling ends up the same.
  ASSERT_TRUE(rename("speaker 1", "Speaker 1"));
  EXPECT_EQ(speakers(), "You," + long_name + ",bob,Bob,Speaker 1");
  ASSERT_TRUE(rename("bob", "Robert"));
  EXPECT_EQ(speakers(), "You," + long_name + ",Robert,Robert,Speaker 1");

  // Merging joins two speakers into the new name.
  ASSERT_TRUE(rename(long_name, "robert", true));
  // The two rows spelled Robert take the spelling typed as the target, robert, along with the row
  // that was merged in.
  EXPECT_EQ(speakers(), "You,robert,robert,robert,Speaker 1");

  // Renaming a name to itself answers the list without looking for it.
  auto same = rename("Nobody", "Nobody");
  // No segment has this speaker, yet the call succeeds; the same name with a different target
  // would fail with "Speaker not found in this meeting".
  ASSERT_TRUE(same);
  EXPECT_EQ(same->size(), 5u);
}

TEST_F(EditsTest, FailingRenameLeavesNothingHalfDone) {
  // The trigger refuses just the row spelled Bob, so the one spelled bob may already be changed
  // when the failure comes. Both must read as before afterwards. The text given to RAISE comes
  // back as SQLite's error message, behind the prefix of the rename.
  exec(db(),
       "CREATE TRIGGER half BEFORE UPDATE OF speaker ON transcript_segments WHEN OLD.speaker = 'Bob' "
       "BEGIN SELECT RAISE(ABORT, 'storage fault'); END");
  auto r = rename("bob", "Robert");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to rename speaker: storage fault");
  EXPECT_EQ(speakers(), "You,Alice,bob,Bob,speaker 1");
  EXPECT_TRUE(files_written_.empty());
  // The connection is left without an open transaction.
  EXPECT_TRUE(db().begin());
}

TEST_F(EditsTest, SegmentEdit) {
  // Start time and original text together pick the segment. The new text is trimmed, and nullopt
  // as the speaker leaves Alice in place.
  auto r = store_transcript_segment_edit(store_, "m", 1.0, "Hi there", "  Hi there, Bob  ", std::nullopt, writer_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)[1].text, "Hi there, Bob");
  EXPECT_EQ((*r)[1].speaker, "Alice");
  // The meeting's transcript is rebuilt in the same edit, from the segment texts in time order
  // joined by single spaces.
  EXPECT_EQ(scalar(db(), "SELECT transcript FROM meetings WHERE id = 'm'"), "Hello Hi there, Bob Morning Indeed Right");
  EXPECT_EQ(files_written_, std::vector<std::string>{"m"});

  // A blank speaker clears it; a given one replaces it.
  ASSERT_TRUE(store_transcript_segment_edit(store_, "m", 2.0, "Morning", "Morning", std::string("   "), writer_));
  // New text equal to the original is accepted, so a speaker can be changed alone.
  ASSERT_TRUE(store_transcript_segment_edit(store_, "m", 3.0, "Indeed", "Indeed", std::string(" Carol "), writer_));
  // The dash shows that the blank speaker was stored as NULL; an empty string would leave nothing
  // between the commas.
  EXPECT_EQ(speakers(), "You,Alice,-,Carol,speaker 1");
}

TEST_F(EditsTest, SegmentEditRefusals) {
  struct Case {
    double start;
    std::string original, text;
    std::optional<std::string> speaker;
    std::string error;
  };
  // The first four cases fail on the new values, the last two on finding the segment: "Hi  there"
  // has one space too many, and nothing starts at 9.0. The bytes C2 85 are the UTF-8 form of the
  // control character U+0085. That literal is split in two because B is a hex digit and would
  // otherwise be read as part of the escape.
  const Case cases[] = {
      {1.0, "Hi there", " \n ", std::nullopt, "A transcript segment cannot be empty"},
      {1.0, "Hi there", "ok", std::string(101, 's'), "Speaker names must be one line and at most 100 characters"},
      {1.0, "Hi there", "ok", std::string("A\nB"), "Speaker names must be one line and at most 100 characters"},
      {1.0, "Hi there", "ok", std::string("A\xC2\x85" "B"), "Speaker names must be one line and at most 100 characters"},
      {1.0, "Hi  there", "ok", std::nullopt, "That transcript segment changed before it could be saved"},
      {9.0, "Hi there", "ok", std::nullopt, "That transcript segment changed before it could be saved"},
  };
  for (const auto& c : cases) {
    auto r = store_transcript_segment_edit(store_, "m", c.start, c.original, c.text, c.speaker, writer_);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // 100 characters are allowed.
  EXPECT_TRUE(store_transcript_segment_edit(store_, "m", 1.0, "Hi there", "ok", std::string(100, 's'), writer_));

  // Two segments sharing start time and text cannot be told apart.
  test::insert_segment(db(), "m", 7.0, "dup");
  test::insert_segment(db(), "m", 7.0, "dup");
  EXPECT_EQ(store_transcript_segment_edit(store_, "m", 7.0, "dup", "one", std::nullopt, writer_).error(),
            "That transcript segment changed before it could be saved");
  // Both rows still hold the old text, so neither was picked in place of the other.
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM transcript_segments WHERE text = 'dup'"), "2");
}

TEST_F(EditsTest, SegmentEditRollsBackWhenTheTranscriptCannotBeRebuilt) {
  // The segment update itself is allowed and the failure comes at the later transcript step, so
  // finding Hello below proves that the first step was undone.
  exec(db(), "CREATE TRIGGER frozen BEFORE UPDATE OF transcript ON meetings BEGIN SELECT RAISE(ABORT, 'frozen'); END");
  auto r = store_transcript_segment_edit(store_, "m", 0.0, "Hello", "Howdy", std::nullopt, writer_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to rebuild transcript: frozen");
  EXPECT_EQ(scalar(db(), "SELECT text FROM transcript_segments WHERE start_seconds = 0 AND meeting_id = 'm'"), "Hello");
  EXPECT_TRUE(files_written_.empty());
}

TEST_F(EditsTest, DatabaseFailuresCarryTheirStep) {
  // The damage grows step by step on one database: first a refused update, then a missing segment
  // table, then a missing meetings table. The order matters because nothing is repaired in
  // between.
  exec(db(), "CREATE TRIGGER no_text BEFORE UPDATE OF text ON transcript_segments BEGIN SELECT RAISE(ABORT, 'worn out'); END");
  EXPECT_EQ(store_transcript_segment_edit(store_, "m", 0.0, "Hello", "Howdy", std::nullopt, writer_).error(),
            "Failed to update transcript: worn out");
  // With foreign keys on, SQLite deletes a table's rows before dropping it and checks references
  // to them. The setting stays off on this connection, so the later drop of meetings goes through
  // as well.
  exec(db(), "PRAGMA foreign_keys = OFF; DROP TABLE transcript_segments");
  EXPECT_EQ(rename("Alice", "Ann").error(), "Failed to find speaker: no such table: transcript_segments");
  EXPECT_EQ(store_transcript_segment_edit(store_, "m", 0.0, "Hello", "Howdy", std::nullopt, writer_).error(),
            "Failed to update transcript: no such table: transcript_segments");
  exec(db(), "DROP TABLE meetings");
  // Here the bare SQLite message comes back, without a prefix naming the step.
  EXPECT_EQ(store_meeting_preferences(store_, "m", std::nullopt, std::nullopt, std::nullopt).error(),
            "no such table: meetings");
  EXPECT_TRUE(files_written_.empty());
}

TEST_F(EditsTest, Preferences) {
  // Both columns get a value first, so that the checks after the first save can show them being
  // reset.
  exec(db(), "UPDATE meetings SET auto_summary = 1, language = 'de'");
  // The model name must match exactly: a capital letter or an added suffix is enough for a
  // refusal.
  for (const char* bad : {"Parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3-int8", "moonshine"}) {
    auto r = store_meeting_preferences(store_, "m", std::nullopt, std::string(bad), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Parakeet is the transcription engine used by Quorvane");
  }
  // A preference passed as nullopt is cleared, not kept: the language de set above is gone after
  // this save, and automatic summaries are off.
  auto m = store_meeting_preferences(store_, "m", std::string("standup"), std::string("parakeet-tdt-0.6b-v3-quality"),
                                     std::nullopt);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->template_id, "standup");
  EXPECT_EQ(m->transcription_model, "parakeet-tdt-0.6b-v3-quality");
  EXPECT_FALSE(m->language);
  EXPECT_FALSE(m->auto_summary);
  // Giving just a language removes the template and model saved a moment ago, so a caller has to
  // pass all the values it wants to keep.
  m = store_meeting_preferences(store_, "m", std::nullopt, std::nullopt, std::string("en"));
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->template_id);
  EXPECT_FALSE(m->transcription_model);
  EXPECT_EQ(store_meeting_preferences(store_, "ghost", std::nullopt, std::nullopt, std::nullopt).error(),
            "Meeting not found");
}

}  // namespace
}  // namespace qv
