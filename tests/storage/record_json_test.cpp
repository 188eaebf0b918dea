/*
 * Pins down the exact JSON text written for meetings, events, jobs and other small records, then
 * the messages given when checks and templates are read back from JSON. Whole strings are
 * compared, so field order, spacing and number format are part of what is tested. The last tests
 * read meeting rows from a table without column types, to show which odd values are tolerated and
 * which make a row unreadable.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "storage/meeting_events.hpp"
#include "storage/meeting_queries.hpp"
#include "storage/record_json.hpp"
#include "tests/storage/storage_fixture.hpp"

namespace qv {
namespace {

using test::exec;

TEST(RecordJson, MeetingIsWrittenCompactInDeclaredOrder) {
  Meeting m;
  m.id = "m1";
  // The accented letter must come out as the same UTF-8 bytes, while quotes and line breaks are
  // escaped. Optional fields left unset, such as the end time, are written as null, not omitted.
  m.title = "Caf\xC3\xA9 \"sync\"";
  m.status = "recording";
  m.started_at = "2026-01-01T10:00:00+00:00";
  m.duration_seconds = 12.0;
  m.microphone_path = "/m/microphone.wav";
  m.system_audio_path = "/m/system-audio.wav";
  m.action_items = {"Ship it"};
  m.local_notes = {{"summary_prompt", "n\n1"}};
  m.created_at = m.started_at;
  m.highlights = {12.0, 30.5};
  EXPECT_EQ(serialize_meeting(m),
            "{\"id\":\"m1\",\"title\":\"Caf\xC3\xA9 \\\"sync\\\"\",\"status\":\"recording\","
            "\"started_at\":\"2026-01-01T10:00:00+00:00\",\"ended_at\":null,\"duration_seconds\":12.0,"
            "\"microphone_path\":\"/m/microphone.wav\",\"system_audio_path\":\"/m/system-audio.wav\","
            "\"mixed_audio_path\":null,\"transcript\":\"\",\"summary\":\"\",\"action_items\":[\"Ship it\"],"
            "\"local_notes\":{\"summary_prompt\":\"n\\n1\"},\"processing_error\":null,"
            "\"created_at\":\"2026-01-01T10:00:00+00:00\",\"template_id\":null,\"transcription_model\":null,"
            "\"language\":null,\"auto_summary\":false,\"highlights\":[12.0,30.5]}");
  // JSON has no way to write NaN, so the field becomes null and the document stays valid.
  m.duration_seconds = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(serialize_meeting(m).find("\"duration_seconds\":null,"), std::string::npos);
}

TEST(RecordJson, StateChangeEventCarriesTheMeeting) {
  test::RecordingShell shell;
  Meeting m;
  m.id = "m1";
  ASSERT_TRUE(emit_meeting_state_changed(shell, m));
  auto events = shell.events_named("meeting-state-changed");
  ASSERT_EQ(events.size(), 1u);
  // The event carries the very text serialize_meeting gives, so a change of that format reaches
  // the event's listeners too.
  EXPECT_EQ(events[0].payload, serialize_meeting(m));
  EXPECT_FALSE(events[0].main_only);
}

TEST(RecordJson, OtherRecordsAsFixedStrings) {
  EXPECT_EQ(transcript_segments_to_json({{0.25, 1.0, "Hi", std::nullopt}, {1.0, 2.5, "Yo", "You"}}),
            "[{\"start_seconds\":0.25,\"end_seconds\":1.0,\"text\":\"Hi\",\"speaker\":null},"
            "{\"start_seconds\":1.0,\"end_seconds\":2.5,\"text\":\"Yo\",\"speaker\":\"You\"}]");
  EXPECT_EQ(serialize_processing_jobs({{"m:transcription", "m", "transcription", "failed", "boom", "t1", "t2"}}),
            "[{\"id\":\"m:transcription\",\"meeting_id\":\"m\",\"kind\":\"transcription\",\"status\":\"failed\","
            "\"error\":\"boom\",\"created_at\":\"t1\",\"updated_at\":\"t2\"}]");
  EXPECT_EQ(serialize_summary_template({"id", "Name", "", "P", true}),
            "{\"id\":\"id\",\"name\":\"Name\",\"description\":\"\",\"prompt\":\"P\",\"built_in\":true}");
  EXPECT_EQ(serialize_recording_check({SavedTrackCheck{3.5, true, true, false}, std::nullopt}),
            "{\"microphone\":{\"written_seconds\":3.5,\"sound_detected\":true,\"finalized\":true,\"had_errors\":false},"
            "\"system\":null}");
  TrackHealth h;
  // A whole number of seconds is still written with a fraction, 2.0, while the count of dropped
  // samples stays a plain 7. The signal age is left unset here and appears as null.
  h.written_seconds = 2;
  h.write_age_seconds = 0.5;
  h.dropped_samples = 7;
  EXPECT_EQ(serialize_track_health(h),
            "{\"written_seconds\":2.0,\"write_age_seconds\":0.5,\"signal_age_seconds\":null,\"dropped_samples\":7,"
            "\"write_failed\":false,\"capture_failed\":false}");
  // Infinity is written as null, just like an age that was not set, so a reader of the JSON cannot
  // tell the two apart.
  h.signal_age_seconds = std::numeric_limits<double>::infinity();
  EXPECT_NE(serialize_track_health(h).find("\"signal_age_seconds\":null"), std::string::npos);
  EXPECT_EQ(serialize_update_status({true, "1.2.0", "Fixes", "1.1.0", false}),
            "{\"update_available\":true,\"latest_version\":\"1.2.0\",\"description\":\"Fixes\","
            "\"current_version\":\"1.1.0\",\"managed_by_store\":false}");
  EXPECT_EQ(serialize_speaker_model_status({false, true, 100, 40}),
            "{\"downloaded\":false,\"is_downloading\":true,\"size_bytes\":100,\"installed_bytes\":40}");
}

TEST(RecordJson, RecordingCheckReadBack) {
  struct Case {
    const char* text;
    const char* expected;  // the check written again, or the error
  };
  // A track that is absent reads the same as one that is null, and unknown keys such as x and
  // other are ignored. Inside a track each of the four values is required. A repeated key is an
  // error even when both values are null, and errors name the type found and the type expected.
  const Case cases[] = {
      {"{}", "{\"microphone\":null,\"system\":null}"},
      {"{\"microphone\":null,\"system\":null}  \n", "{\"microphone\":null,\"system\":null}"},
      {"{\"system\":{\"written_seconds\":1,\"sound_detected\":false,\"finalized\":true,\"had_errors\":true,\"x\":1},"
       "\"other\":[]}",
       "{\"microphone\":null,\"system\":{\"written_seconds\":1.0,\"sound_detected\":false,\"finalized\":true,"
       "\"had_errors\":true}}"},
      {"{\"microphone\":{\"written_seconds\":1,\"sound_detected\":false,\"had_errors\":true}}",
       "missing field `finalized`"},
      {"{\"microphone\":null,\"microphone\":null}", "duplicate field `microphone`"},
      {"{\"microphone\":{\"written_seconds\":\"1\",\"sound_detected\":false,\"finalized\":true,\"had_errors\":true}}",
       "invalid type: string \"1\", expected f64"},
      {"{\"microphone\":5}", "invalid type: integer `5`, expected struct SavedTrackCheck"},
      {"[]", "invalid type: sequence, expected struct RecordingCheck"},
  };
  for (const auto& c : cases) {
    auto r = parse_recording_check(c.text);
    // A check that was read is compared through its text when written again, which lets one column
    // of expected texts serve successes and errors alike.
    EXPECT_EQ(r ? serialize_recording_check(*r) : r.error(), c.expected) << c.text;
  }
  // Anything but white space after the document makes it invalid; the second case above shows that
  // blanks and a line break are accepted.
  EXPECT_FALSE(parse_recording_check("{} x"));
}

TEST(RecordJson, SummaryTemplateReader) {
  // The additional key is ignored and does not come back when the template is written again. A
  // missing description, by contrast, is an error, so there is no silent empty default.
  auto ok = summary_template_from_json(
      json::Json::parse(R"({"id":"a","name":"N","description":"D","prompt":"P","built_in":false,"extra":1})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(serialize_summary_template(*ok), R"({"id":"a","name":"N","description":"D","prompt":"P","built_in":false})");
  auto missing = summary_template_from_json(json::Json::parse(R"({"id":"a","name":"N","prompt":"P","built_in":false})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `description`");
  EXPECT_EQ(summary_template_from_json(json::Json::parse("\"x\"")).error(),
            "invalid type: string \"x\", expected struct SummaryTemplate");
}

// A meetings table without type or NOT NULL constraints, as an old or damaged file may hold.
Database loose_library() {
  auto db = Database::open_in_memory();
  EXPECT_TRUE(db);
  // Columns declared without a type make SQLite keep values as they are given: the text 'long' or
  // the integer 90 reaches the reader unconverted, and NULL is accepted in any column.
  exec(*db,
       "CREATE TABLE meetings (id, title, status, started_at, ended_at, duration_seconds, microphone_path, "
       "system_audio_path, mixed_audio_path, transcript, summary, action_items, local_notes, processing_error, "
       "created_at, template_id, transcription_model, language, auto_summary, highlights)");
  // The move takes the database out of the result that holds it; returning *db as it stands would
  // ask for a copy.
  return std::move(*db);
}

TEST(MeetingRow, JsonColumnsReadLeniently) {
  Database db = loose_library();
  // Three kinds of leniency in one row: a list with elements of the wrong type is read as empty,
  // NULL notes become an empty map, and blanks around the highlights do no harm. The integer 12
  // among them becomes 12.0.
  exec(db,
       "INSERT INTO meetings VALUES ('m', 'T', 'ready', '2026', NULL, 1.5, '', '', NULL, '', '', '[1, 2]', NULL, NULL, "
       "'2026', NULL, NULL, NULL, 0, ' [12, 30.5] ')");
  auto m = get_meeting(db, "m");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->action_items.empty());
  EXPECT_EQ(m->highlights, (std::vector<double>{12.0, 30.5}));
  EXPECT_TRUE(m->local_notes.empty());
  const std::string json = serialize_meeting(*m);
  EXPECT_NE(json.find("\"local_notes\":{},"), std::string::npos);
  EXPECT_NE(json.find("\"highlights\":[12.0,30.5]}"), std::string::npos);
}

TEST(MeetingRow, ColumnTypes) {
  struct Case {
    const char* id;
    const char* assignments;
    bool readable;
    double duration;
    bool auto_summary;
  };
  // JSON columns and the flag forgive wrong types: they fall back to empty or false, and the row
  // stays readable. A flag of 2 counts as true, 0.0 and the text 'yes' as false. A text as
  // duration, a NULL title, a number as end time or a blob as transcript makes the row unreadable.
  // The duration 1.5 is simply what each row is inserted with.
  const Case cases[] = {
      {"int-duration", "auto_summary = 2, duration_seconds = 90", true, 90.0, true},
      {"real-zero-flag", "auto_summary = 0.0", true, 1.5, false},
      {"odd-json", "auto_summary = 'yes', action_items = 5, local_notes = '{\"a\":1}', highlights = 'x'", true, 1.5,
       false},
      {"text-duration", "duration_seconds = 'long'", false, 0, false},
      {"null-title", "title = NULL", false, 0, false},
      {"number-ended", "ended_at = 5", false, 0, false},
      {"blob-transcript", "transcript = x'00'", false, 0, false},
  };
  Database db = loose_library();
  for (const auto& c : cases) {
    // Each row starts out valid and the UPDATE then changes the columns of its case, so a rejected
    // row can be blamed on those alone.
    exec(db, std::string("INSERT INTO meetings VALUES ('") + c.id +
                 "', 'T', 'ready', '2026', NULL, 1.5, '', '', NULL, '', '', '[]', '{}', NULL, '2026', NULL, NULL, "
                 "NULL, 0, '[]')");
    exec(db, std::string("UPDATE meetings SET ") + c.assignments + " WHERE id = '" + c.id + "'");
    auto m = get_meeting(db, c.id);
    EXPECT_EQ(m.has_value(), c.readable) << c.id;
    // Guards the access below: an unreadable row gives no meeting to look into.
    if (m && c.readable) {
      EXPECT_EQ(m->duration_seconds, c.duration) << c.id;
      EXPECT_EQ(m->auto_summary, c.auto_summary) << c.id;
      EXPECT_TRUE(m->action_items.empty() && m->local_notes.empty() && m->highlights.empty()) << c.id;
    }
  }
  // The list leaves the unreadable rows out and keeps the others.
  std::set<std::string> ids;
  // By now the table holds all seven rows. They share one start time, so their order in the list
  // is not fixed; a set compares the ids without depending on it.
  for (const auto& m : load_meetings(db)) ids.insert(m.id);
  EXPECT_EQ(ids, (std::set<std::string>{"int-duration", "real-zero-flag", "odd-json"}));
}

}  // namespace
}  // namespace qv
