/*
 * Checks the text that ends up in a meeting's transcript and notes files, from the clock strings
 * up to whole files compared byte for byte. The file builders take a Meeting, and the transcript
 * builder also takes segments; both return no value when there is nothing worth writing. Tests
 * that print a recording time run in the LocalZone fixture, which fixes the time zone so the
 * expected dates do not depend on the machine.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

#include "processing/meeting_files.hpp"
#include "processing/time_texts.hpp"
#include "tests/support/test_support.hpp"

namespace qv {
namespace {

// Central European time with its daylight-saving rule, without needing tzdata.
class LocalZone : public ::testing::Test {
 protected:
  // The tz_ member is constructed before SetUp runs, so tzset already reads the overridden TZ
  // here.
  void SetUp() override { tzset(); }
  void TearDown() override { tzset(); }
  // POSIX zone strings count westward, so CET-1 means one hour ahead of UTC. Summer time runs from
  // the last Sunday in March to the last Sunday in October.
  test::EnvOverride tz_{"TZ", "CET-1CEST,M3.5.0,M10.5.0/3"};
};

Meeting sample_meeting() {
  Meeting m;
  m.id = "m1";
  m.title = "Weekly sync";
  m.started_at = "2025-03-14T08:05:00+00:00";
  m.duration_seconds = 307.4;
  m.transcript = "hello there";
  return m;
}

// Seconds are rounded before formatting, so 59.5 becomes a full minute. The minute clock does not
// roll over into hours: 3725 seconds is 62:05 there and 01:02:05 on the hour clock. Negative and
// NaN input counts as zero.
TEST(TimeTexts, RoundingAndClocks) {
  struct Case {
    double seconds;
    const char* minute;
    const char* hour;
  } cases[] = {
      {0.0, "00:00", "00:00:00"},       {59.5, "01:00", "00:01:00"},      {307.0, "05:07", "00:05:07"},
      {3725.4, "62:05", "01:02:05"},    {7503.0, "125:03", "02:05:03"},   {-3.0, "00:00", "00:00:00"},
      {std::nan(""), "00:00", "00:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(minute_clock(whole_seconds(c.seconds)), c.minute) << c.seconds;
    EXPECT_EQ(hour_clock(whole_seconds(c.seconds)), c.hour) << c.seconds;
  }
  EXPECT_EQ(whole_seconds(1e300), UINT64_MAX);
  EXPECT_EQ(millisecond_clock(3.25), "00:00:03.250");
  // Rounding to milliseconds gives 3600000, and the carry must reach the hour field instead of
  // printing a 60 or a 1000.
  EXPECT_EQ(millisecond_clock(3599.9996), "01:00:00.000");
  EXPECT_EQ(millisecond_clock(-1.0), "00:00:00.000");
}

TEST_F(LocalZone, RecordedAtUsesTheOffsetInForceAtThatInstant) {
  EXPECT_EQ(format_recorded_at("2025-03-14T08:05:00+00:00"), "2025-03-14 09:05");  // winter, +1
  EXPECT_EQ(format_recorded_at("2025-07-01T08:05:00Z"), "2025-07-01 10:05");       // summer, +2
  EXPECT_EQ(format_recorded_at("yesterday at noon"), "yesterday at noon");
}

TEST_F(LocalZone, TranscriptFileFromSegments) {
  Meeting m = sample_meeting();
  m.title = "Line one\nline two";
  std::vector<TranscriptSegment> segments = {
      {4.0, 6.0, "  Hello.  ", std::string("Host")},
      {10.0, 11.0, " \t ", std::nullopt},
      {59.5, 61.0, "Next minute", std::nullopt},
      {3725.0, 3726.0, "Late", std::string("")},
  };
  // The blank segment leaves no line. A missing speaker gives no label, but an empty one still
  // gets its colon, hence ": Late".
  EXPECT_EQ(*transcript_file_text(m, segments),
            "Line one\nline two\nRecorded: 2025-03-14 09:05\nDuration: 05:07\n\n"
            "[00:04] Host: Hello.\n[01:00] Next minute\n[62:05] : Late\n");
}

TEST_F(LocalZone, TranscriptFileBodyFallbacks) {
  Meeting m = sample_meeting();
  m.transcript = "  first line\nsecond line \n";
  EXPECT_EQ(*transcript_file_text(m, {}),
            "Weekly sync\nRecorded: 2025-03-14 09:05\nDuration: 05:07\n\nfirst line\nsecond line\n");
  // Segments that are all blank: the header, its empty line and one more empty line.
  EXPECT_EQ(*transcript_file_text(m, {{0.0, 1.0, "  ", std::nullopt}}),
            "Weekly sync\nRecorded: 2025-03-14 09:05\nDuration: 05:07\n\n\n");
  // With no segments and a blank transcript there is no body, so no file text is produced at all.
  m.transcript = " \n ";
  EXPECT_FALSE(transcript_file_text(m, {}).has_value());
}

TEST_F(LocalZone, NotesFileSections) {
  Meeting m = sample_meeting();
  EXPECT_FALSE(notes_file_text(m).has_value());

  m.summary = "Stored summary";
  // Sections for custom prompts follow the order of their keys, not the order given here. The
  // blank b-prompt is skipped without using up a number, and custom_prompt gets the plain "Notes"
  // heading, so zz-prompt becomes custom note 2.
  m.local_notes = {{"summary_prompt", "   "},  // blank note: the summary column is used
                   {"meeting_title", "never shown"},
                   {"zz-prompt", "  second custom  "},
                   {"custom_prompt", "free note"},
                   {"a-prompt", "first custom"},
                   {"action_items_prompt", "\n- [ ] call Bob\n"},
                   {"b-prompt", " "}};
  m.action_items = {"Action item: never in notes.md."};
  m.highlights = {12.0, 3725.4};
  EXPECT_EQ(*notes_file_text(m),
            "# Weekly sync\n\nRecorded 2025-03-14 09:05 \xC2\xB7 Duration 05:07\n"
            "\n## Highlights\n\n- [00:12]\n- [62:05]\n"
            "\n## Summary\n\nStored summary\n"
            "\n## Action items\n\n- [ ] call Bob\n"
            "\n## Custom note 1\n\nfirst custom\n"
            "\n## Notes\n\nfree note\n"
            "\n## Custom note 2\n\nsecond custom\n");

  Meeting only_actions = sample_meeting();
  only_actions.local_notes = {{"action_items_prompt", "Do it"}};
  EXPECT_EQ(*notes_file_text(only_actions),
            "# Weekly sync\n\nRecorded 2025-03-14 09:05 \xC2\xB7 Duration 05:07\n\n## Action items\n\nDo it\n");
}

TEST(MeetingNotes, SavedSummaryNoteWinsUntrimmed) {
  Meeting m;
  m.summary = "column";
  m.local_notes = {{"summary_prompt", " saved \n"}};
  EXPECT_EQ(export_summary_text(m), " saved \n");
  // Trimming decides only whether the saved note is blank; a note that is not blank is returned
  // with its spaces intact.
  m.local_notes = {{"summary_prompt", " \n"}};
  EXPECT_EQ(export_summary_text(m), "column");
}

}  // namespace
}  // namespace qv
