#include <gtest/gtest.h>

#include "processing/text_export.hpp"

namespace qv {
namespace {

Meeting bare_meeting() {
  Meeting m;
  m.id = "m1";
  m.title = "Planning";
  m.started_at = "2025-03-14T08:05:00+00:00";
  // 3725.4 s is 1 h, 2 min and 5 s once the fraction is dropped, hence 01:02:05.
  m.duration_seconds = 3725.4;
  return m;
}

TEST(TextExport, BareMeetingInBothFormats) {
  Meeting m = bare_meeting();
  // With no summary the plain text leaves the section blank, while Markdown says that none is
  // available.
  EXPECT_EQ(export_meeting_text(m, {}),
            "Planning\nRecorded: 2025-03-14T08:05:00+00:00\nDuration: 01:02:05\n\n"
            "SUMMARY\n\n\nACTION ITEMS\nNo action items detected.\n\nTRANSCRIPT\nNo transcript available.\n");
  EXPECT_EQ(export_meeting_markdown(m, {}),
            "# Planning\n\n- Recorded: 2025-03-14T08:05:00+00:00\n- Duration: 01:02:05\n\n"
            "## Summary\n\nNo summary available.\n\n## Action items\n\nNo action items detected.\n\n"
            "## Transcript\n\nNo transcript available.\n");
}

TEST(TextExport, FullMeetingInBothFormats) {
  Meeting m = bare_meeting();
  // Rounded to the nearest second, not cut off: 59.5 becomes 60 and prints as 00:01:00.
  m.duration_seconds = 59.5;
  m.summary = "Line A\nLine B";
  m.transcript = "ignored because a speaker exists";
  // The second item is left out of both exports; the third stays although a speaker name precedes
  // its label.
  m.action_items = {"Action item: send notes.", "The action item: stale.", "Host: Action item: book room."};
  // custom_prompt becomes the plain "Notes" section, trimmed. The others are numbered in key
  // order, so p1 is note 1 although p2 is listed first.
  m.local_notes = {{"custom_prompt", " free "}, {"p2", "two"}, {"p1", "one"}};
  // One named speaker is enough for the segments to replace the stored transcript. Bob's blank
  // segment is dropped, and the one without a speaker gets no prefix.
  std::vector<TranscriptSegment> segments = {
      {0.0, 1.0, " Hi all ", std::string("Ann")},
      {1.0, 2.0, "   ", std::string("Bob")},
      {2.0, 3.0, "No speaker here", std::nullopt},
  };
  EXPECT_EQ(export_meeting_text(m, segments),
            "Planning\nRecorded: 2025-03-14T08:05:00+00:00\nDuration: 00:01:00\n\n"
            "SUMMARY\nLine A\nLine B\n\nACTION ITEMS\n- [ ] Action item: send notes.\n- [ ] Host: Action item: book room.\n"
            "\nNotes\nfree\n\nCustom note 1\none\n\nCustom note 2\ntwo\n"
            "\nTRANSCRIPT\nAnn: Hi all\n\nNo speaker here\n");
  EXPECT_EQ(export_meeting_markdown(m, segments),
            "# Planning\n\n- Recorded: 2025-03-14T08:05:00+00:00\n- Duration: 00:01:00\n\n"
            "## Summary\n\nLine A\nLine B\n\n## Action items\n\n- [ ] Action item: send notes.\n"
            "- [ ] Host: Action item: book room.\n"
            "\n## Notes\n\nfree\n\n## Custom note 1\n\none\n\n## Custom note 2\n\ntwo\n"
            "\n## Transcript\n\nAnn: Hi all\n\nNo speaker here\n");
}

TEST(TextExport, ActionItemsAndTranscriptBodyRules) {
  Meeting m = bare_meeting();
  m.action_items = {"The action item: stale."};
  EXPECT_EQ(export_action_items_text(m), "No action items detected.");
  // A note under this key replaces the list of items altogether.
  m.local_notes = {{"action_items_prompt", "  mine\n"}};
  EXPECT_EQ(export_action_items_text(m), "mine");

  // Without any speaker the stored transcript is used exactly as stored.
  std::vector<TranscriptSegment> plain = {{0.0, 1.0, "a", std::nullopt}};
  EXPECT_EQ(export_transcript_body(" as stored ", plain), " as stored ");
  EXPECT_EQ(export_transcript_body("", plain), "No transcript available.");
  // Once a speaker exists there is no way back to the stored text, even if every segment is blank.
  EXPECT_EQ(export_transcript_body("x", {{0.0, 1.0, " ", std::string("A")}}), "");
}

TEST(TextExport, TimedTranscriptLine) {
  EXPECT_EQ(timed_transcript_line({3.25, 4.0, " hi ", std::nullopt}), "[00:00:03.250] Speaker: hi");
  // Blank text still yields a line, ending in the space after the colon.
  EXPECT_EQ(timed_transcript_line({3725.0, 4.0, "  ", std::string("Ann")}), "[01:02:05.000] Ann: ");
}

TEST(TextExport, NoteTextLines) {
  EXPECT_TRUE(note_text_lines("").empty());
  EXPECT_EQ(note_text_lines("a\r\nb\n"), (std::vector<std::string>{"a", "b"}));
  // A carriage return is removed only before a newline, so the last one stays; a final newline
  // adds no extra line.
  EXPECT_EQ(note_text_lines("a\n\nb\r"), (std::vector<std::string>{"a", "", "b\r"}));
  EXPECT_EQ(note_text_lines("\n"), (std::vector<std::string>{""}));
}

}  // namespace
}  // namespace qv
