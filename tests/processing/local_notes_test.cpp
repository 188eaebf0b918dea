/*
 * Checks the keyword-based notes made from a transcript. Plain text goes into build_local_notes,
 * and the tests compare the summary and action items that come back; the sentence splitter and the
 * action item check are also called directly. Sentences feed both results: the summary takes up to
 * three of them, the action list takes those with the marker. The last test covers a worker that
 * answers with an error whichever way its setting stands.
 */
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "processing/local_notes.hpp"

namespace qv {
namespace {

TEST(LocalNotes, ShortPiecesGiveNoSentenceAndNoNotes) {
  auto notes = build_local_notes("Ok. Yes. No.");
  EXPECT_EQ(notes.summary, "");
  EXPECT_TRUE(notes.action_items.empty());
  // An abbreviation cuts its sentence; the short pieces are dropped.
  EXPECT_EQ(split_sentences("We met Dr. Smith at the office today"),
            (std::vector<std::string>{"Smith at the office today"}));
}

TEST(LocalNotes, TextWithoutEndMarkIsOneSentence) {
  EXPECT_EQ(build_local_notes("  we talked about the weather  ").summary, "we talked about the weather");
}

TEST(LocalNotes, SummaryPicksByScoreThenPositionAndKeepsTranscriptOrder) {
  // No keywords: the first three win by position.
  EXPECT_EQ(build_local_notes("One two three four. Five six seven eight! Nine ten eleven twelve? "
                              "Thirteen fourteen fifteen sixteen. Seventeen eighteen nineteen twenty.")
                .summary,
            "One two three four. Five six seven eight! Nine ten eleven twelve?");
  // Four keywords score 12; a repeated keyword counts once ("plan plan" scores 3); equal
  // scores go to the earlier sentence; the chosen ones come back in transcript order.
  std::string transcript =
      "Hello everyone and welcome here. Some filler words are here. "
      "We agreed the plan because of the deadline. The plan and the plan again today. "
      "Our goal is quite clear now. Another goal for the team.";
  // The two opening sentences have no keyword and lose their place despite coming first. "Another
  // goal" ties with "Our goal" for the third place and loses because it comes later.
  EXPECT_EQ(build_local_notes(transcript).summary,
            "We agreed the plan because of the deadline. The plan and the plan again today. Our goal is quite clear now.");
}

// The marker counts at the start of the sentence, in either case, or right after a speaker label
// such as "Host: ". Text must follow it, so a bare marker or one followed by blanks is refused.
TEST(LocalNotes, ActionItemTest) {
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      {"Action item: send the deck to the client.", true},
      {"Host: Action item: book the room today.", true},
      {"  ACTION ITEM: shout it  ", true},
      {"The action item: none at all.", false},
      {"We have one action item:", false},
      {"action item:   ", false},
      {"No marker in this sentence.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_action_item_sentence(c.text), c.expected) << c.text;
}

TEST(LocalNotes, ActionItemsAreDistinctCappedAtEightAndKeptVerbatim) {
  std::string transcript = "Host: Action item: book the room today. ";
  // Eleven distinct items go in, plus a repeat of the first. The cap of eight keeps the room
  // booking at index 0 and tasks 1 to 7 after it.
  for (int i = 1; i <= 10; ++i) transcript += "Action item: task number " + std::to_string(i) + " now. ";
  transcript += "Host: Action item: book the room today.";
  auto notes = build_local_notes(transcript);
  ASSERT_EQ(notes.action_items.size(), 8u);
  EXPECT_EQ(notes.action_items[0], "Host: Action item: book the room today.");
  EXPECT_EQ(notes.action_items[7], "Action item: task number 7 now.");
}

TEST(LocalNotes, GenerateNoteAlwaysRefuses) {
  AppState state;
  EXPECT_EQ(generate_note_worker(state).error(), "AI notes are turned off in Settings");
  state.settings.lock()->meeting_local_notes_enabled = true;
  EXPECT_EQ(generate_note_worker(state).error(), "Automatic speaker labeling and local AI notes are no longer available");
}

}  // namespace
}  // namespace qv
