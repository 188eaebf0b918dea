// Saving the user's notes with a meeting: trimming, the summary column, the accepted action ids,
// the meeting's notes.md and the failures.
#include <filesystem>

#include "tests/commands/command_fixture.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// Fixture with one finished meeting, m1, that has a folder on disk, a summary and one custom
// prompt in the settings. The tests compare three places a save may touch: the summary column, the
// local_notes column and notes.md.
class NoteCommandsTest : public CommandTest {
 protected:
  void SetUp() override {
    // The base set-up goes first because the lines below use its folder, database and settings.
    CommandTest::SetUp();
    folder = dir / "2026-01-01 1000 Sync";
    fs::create_directories(folder);
    write_file(folder / "microphone.wav", "mic");
    // The microphone path is the only value here that ties the row to the folder where the tests
    // later look for notes.md.
    insert_meeting(db(), "m1", "ready", "2026-01-01T10:00:00+00:00", (folder / "microphone.wav").string());
    // A summary unlike any note text lets a test see whether saving a note has overwritten it.
    exec(db(), "UPDATE meetings SET summary = 'Picked on the device.' WHERE id = 'm1'");
    // This entry is what makes custom_r1 an accepted action id; an id such as custom_gone, with no
    // prompt behind it, is refused.
    context.state->settings.lock()->meeting_custom_prompts = {CustomPrompt{"custom_r1", "Risks", "List risks."}};
  }

  // Reads the column itself, so a test can tell what was stored from what the command answered.
  json::Json notes() { return json::Json::parse(scalar("SELECT local_notes FROM meetings WHERE id = 'm1'")); }

  fs::path folder;
};

TEST_F(NoteCommandsTest, SummaryNoteIsTrimmedAndBecomesTheSummary) {
  // The text is a raw literal, so \n and \r reach the command as JSON escapes and are decoded
  // there into real line breaks before the trimming.
  auto meeting = call("save_meeting_summary", R"({"id":"m1","text":"\n  Ship on Friday.\r\n"})");
  ASSERT_TRUE(meeting) << meeting.error();
  EXPECT_EQ((*meeting)["id"], "m1");
  EXPECT_EQ((*meeting)["summary"], "Ship on Friday.");
  // A saved summary is also kept as a note, under the key summary_prompt.
  EXPECT_EQ((*meeting)["local_notes"], json::Json({{"summary_prompt", "Ship on Friday."}}));
  EXPECT_EQ(scalar("SELECT summary FROM meetings WHERE id = 'm1'"), "Ship on Friday.");
  EXPECT_NE(read_file(folder / "notes.md").find("Ship on Friday."), std::string::npos);

  // Blanks only: both become empty, the key stays.
  meeting = call("save_meeting_summary", R"({"id":"m1","text":" \t "})");
  ASSERT_TRUE(meeting) << meeting.error();
  EXPECT_EQ((*meeting)["summary"], "");
  EXPECT_EQ(notes(), json::Json({{"summary_prompt", ""}}));
}

TEST_F(NoteCommandsTest, NotesKeepEachOtherAndLeaveTheSummaryAlone) {
  ASSERT_TRUE(call("save_meeting_note", R"({"id":"m1","actionId":"custom_r1","text":"  Budget slips  "})"));
  ASSERT_TRUE(call("save_meeting_note", R"({"id":"m1","actionId":"action_items_prompt","text":"- Ana: deck"})"));
  // The same key can be written through the note command, but then only the note changes. The
  // summary column is written by save_meeting_summary.
  auto meeting = call("save_meeting_note", R"({"id":"m1","actionId":"summary_prompt","text":"Short"})");
  ASSERT_TRUE(meeting) << meeting.error();
  EXPECT_EQ((*meeting)["summary"], "Picked on the device.");
  // All three saves are present, so each one merged its key into the stored object instead of
  // replacing the object.
  EXPECT_EQ(notes(), json::Json({{"action_items_prompt", "- Ana: deck"}, {"custom_r1", "Budget slips"},
                                 {"summary_prompt", "Short"}}));
  const std::string file = read_file(folder / "notes.md");
  EXPECT_NE(file.find("- Ana: deck"), std::string::npos) << file;
  EXPECT_NE(file.find("Budget slips"), std::string::npos) << file;
}

TEST_F(NoteCommandsTest, ControlCharactersAndBrokenUtf8AreStoredSafely) {
  // Line breaks and tabs inside a note are the user's; other control characters survive the
  // JSON round trip; bytes that are not UTF-8 become U+FFFD in the summary and the notes alike.
  auto args = json::Json{{"id", "m1"}, {"text", std::string("a\tb\nc\x01" "d \xff\xfe end")}};
  // The arguments are passed as a built value because JSON text must be UTF-8 and could not carry
  // the bytes \xff and \xfe.
  auto meeting = call_with("save_meeting_summary", args);
  ASSERT_TRUE(meeting) << meeting.error();
  // The literal is split after \x01 because a hex escape swallows every hex digit that follows,
  // and d is one. Each bad byte gets its own replacement character, so two bytes become EF BF BD
  // twice.
  const std::string expected = "a\tb\nc\x01" "d \xEF\xBF\xBD\xEF\xBF\xBD end";
  EXPECT_EQ((*meeting)["summary"], expected);
  EXPECT_EQ((*meeting)["local_notes"]["summary_prompt"], expected);
  EXPECT_EQ(scalar("SELECT summary FROM meetings WHERE id = 'm1'"), expected);
  EXPECT_EQ(notes()["summary_prompt"], expected);

  // The final \xc3 opens a two-byte character that never comes, so it is replaced as well, while
  // the escape characters stay.
  args = json::Json{{"id", "m1"}, {"actionId", "custom_r1"}, {"text", std::string("\x1b[31mred\x1b[0m\xc3")}};
  meeting = call_with("save_meeting_note", args);
  ASSERT_TRUE(meeting) << meeting.error();
  EXPECT_EQ(notes()["custom_r1"], "\x1b[31mred\x1b[0m\xEF\xBF\xBD");
}

TEST_F(NoteCommandsTest, Refusals) {
  // A note whose prompt has since left the settings: it can no longer be saved to, but must
  // survive the refusals below.
  exec(db(), "UPDATE meetings SET local_notes = '{\"custom_gone\":\"kept\"}' WHERE id = 'm1'");
  struct Row {
    const char* command;
    const char* args;
    const char* error;
  };
  for (const Row& row : {
           Row{"save_meeting_summary", R"({"id":"nobody","text":"x"})", "Meeting not found"},
           Row{"save_meeting_note", R"({"id":"nobody","actionId":"summary_prompt","text":"x"})", "Meeting not found"},
           // The action id is tested first, against the prompts in the settings now.
           Row{"save_meeting_note", R"({"id":"nobody","actionId":"Summary_Prompt","text":"x"})", "Unknown note type"},
           Row{"save_meeting_note", R"({"id":"m1","actionId":"custom_gone","text":"x"})", "Unknown note type"},
           Row{"save_meeting_summary", R"({"id":"m1"})",
               "invalid args `text` for command `save_meeting_summary`: command save_meeting_summary missing required "
               "key text"},
           Row{"save_meeting_note", R"({"id":"m1","actionId":7,"text":"x"})",
               "invalid args `actionId` for command `save_meeting_note`: invalid type: integer `7`, expected a "
               "string"},
       }) {
    // Both texts are printed on failure, since several rows share a command or an error.
    EXPECT_EQ(refusal(row.command, row.args), row.error) << row.command << " " << row.args;
  }
  // Neither the attempt on custom_gone nor the other refused saves changed the stored object.
  EXPECT_EQ(notes(), json::Json({{"custom_gone", "kept"}}));

  // cancel_meeting_note answers null with nothing being generated.
  auto cancelled = call("cancel_meeting_note");
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_TRUE(cancelled->is_null());
}

TEST_F(NoteCommandsTest, FailedUpdateChangesNeitherRowNorFile) {
  // The first save has to succeed, so that there is a row and a file to compare with afterwards.
  ASSERT_TRUE(call("save_meeting_summary", R"({"id":"m1","text":"First"})"));
  const std::string file = read_file(folder / "notes.md");
  // The trigger aborts any update that sets local_notes. SQLite then undoes the whole statement,
  // so a summary set in the same statement is not kept either.
  exec(db(), "CREATE TRIGGER lock_notes BEFORE UPDATE OF local_notes ON meetings "
             "BEGIN SELECT RAISE(ABORT, 'notes are locked'); END");
  // The summary command passes the database message on as it is, while the note command puts its
  // own words in front.
  EXPECT_EQ(refusal("save_meeting_summary", R"({"id":"m1","text":"Second"})"), "notes are locked");
  EXPECT_EQ(refusal("save_meeting_note", R"({"id":"m1","actionId":"custom_r1","text":"Second"})"),
            "Failed to save note: notes are locked");
  EXPECT_EQ(scalar("SELECT summary FROM meetings WHERE id = 'm1'"), "First");
  EXPECT_EQ(notes(), json::Json({{"summary_prompt", "First"}}));
  // The file is compared in full: a save that failed in the database must not reach notes.md.
  EXPECT_EQ(read_file(folder / "notes.md"), file);
}

}  // namespace
}  // namespace qv::test
