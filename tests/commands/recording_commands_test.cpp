/*
 * Puts the recording, microphone test, retry and import commands into prepared states and checks
 * their answers, with no capture ever started. A fake recording consists of a database row, an
 * entry in the meeting store and the recording flag, which together make the commands see a
 * meeting in progress. Other tests fill the processing slot, or add a trigger that makes SQLite
 * refuse an update, and then check that the rows and the slot are as they should be after the
 * refusal. The arithmetic of track health is tested directly on counters, and the last test pins
 * the mode of the commands in the table.
 */
#include <gtest/gtest.h>

#include <thread>

#include "commands/recording_commands.hpp"
#include "tests/commands/command_fixture.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

class RecordingCommandsTest : public CommandTest {
 protected:
  // A meeting row with status `recording` and the recording slot holding it, started
  // `running_for` ago.
  ActiveRecording& start_fake_recording(const std::string& id, std::chrono::milliseconds running_for = 2000ms) {
    // The row, the store entry and the flag must all be set, with the same id in the first two,
    // since different commands look at different ones.
    insert_meeting(db(), id, "recording");
    auto recording = std::make_unique<ActiveRecording>();
    recording->meeting_id = id;
    // Moving the start back gives the recording an age at once, without a sleep in the test.
    recording->start = MonoClock::now() - running_for;
    // At this rate 16000 written samples are exactly one second, which the levels test relies on.
    recording->microphone_sample_rate = 16000;
    // Only the microphone gets counters, so the health of the system track is reported as null.
    recording->microphone_writer.counters = std::make_shared<TrackCounters>();
    // Taken before the move. Moving the unique_ptr does not move the recording itself, so the
    // reference stays valid for as long as the store holds it.
    ActiveRecording& kept = *recording;
    context.state->meeting_store.lock()->recording = std::move(recording);
    context.state->recording_active->store(true);
    return kept;
  }
};

TEST(TrackHealth, AgesNeverNegativeAndRateZeroCountsSamples) {
  TrackCounters counters;
  counters.written_samples = 32000;
  counters.last_write_ms = 1500;
  counters.dropped_samples = 7;
  counters.write_failed = true;
  const auto start = MonoClock::now();
  // The clock stands 2000 ms after the start: 32000 samples at 16000 per second are 2.0 seconds,
  // and a last write at 1500 ms is 0.5 seconds old.
  auto health = commands::track_health(counters, 16000, start, start + 2s);
  EXPECT_DOUBLE_EQ(health.written_seconds, 2.0);
  EXPECT_DOUBLE_EQ(health.write_age_seconds, 0.5);
  // An empty optional, which is different from an age of zero: last_signal_ms was never set.
  EXPECT_FALSE(health.signal_age_seconds);  // no sound yet
  EXPECT_EQ(health.dropped_samples, 7u);
  EXPECT_TRUE(health.write_failed);
  EXPECT_FALSE(health.capture_failed);

  counters.last_signal_ms = 5000;  // later than the clock reading
  // The clock now stands 1000 ms before the start, so both ages would come out negative and are
  // held at 0.0. A rate of 0 cannot be divided by and counts as 1, which turns 32000 samples into
  // 32000.0 seconds.
  health = commands::track_health(counters, 0, start, start - 1s);
  EXPECT_DOUBLE_EQ(health.written_seconds, 32000.0);
  EXPECT_DOUBLE_EQ(health.write_age_seconds, 0.0);
  EXPECT_EQ(health.signal_age_seconds, 0.0);
}

TEST_F(RecordingCommandsTest, LevelsAndHighlightsWhileRecording) {
  // 0.25 is exact in binary, so the float prints without stray digits. The level is reported even
  // though nothing is being recorded.
  context.state->microphone_level->store(0.25f);
  EXPECT_EQ(call("get_meeting_audio_levels")->dump(),
            R"({"microphone":0.25,"system_audio":0.0,"microphone_health":null,"system_health":null})");
  EXPECT_EQ(refusal("add_meeting_highlight"), "No meeting is being recorded");
  {
    // The test holds the store's lock on the same thread that asks for the levels. The function
    // must answer null at once, because waiting for the lock here would never end. The block ends
    // before the next command needs the store.
    auto busy = context.state->meeting_store.lock();
    EXPECT_TRUE(commands::meeting_audio_levels(*context.state).is_null());
  }

  ActiveRecording& recording = start_fake_recording("rec");
  recording.microphone_writer.counters->written_samples = 16000;
  auto levels = call("get_meeting_audio_levels");
  ASSERT_TRUE(levels);
  // 16000 samples at the fake recording's rate of 16000.
  EXPECT_EQ((*levels)["microphone_health"]["written_seconds"], 1.0);
  EXPECT_TRUE((*levels)["microphone_health"]["signal_age_seconds"].is_null());
  EXPECT_TRUE((*levels)["system_health"].is_null());  // no system-audio track

  auto first = call("add_meeting_highlight");
  auto second = call("add_meeting_highlight");
  ASSERT_TRUE(first && second);
  // The fake recording started 2000 ms ago, so a highlight cannot be earlier than that.
  EXPECT_GE((*first)["seconds"].get<double>(), 2.0);
  // Equality is allowed because the two calls may read the clock very close together.
  EXPECT_GE((*second)["seconds"].get<double>(), (*first)["seconds"].get<double>());
  auto stored = json::Json::parse(scalar("SELECT highlights FROM meetings WHERE id = 'rec'"));
  // The column holds a plain array of seconds, with each new highlight added at the end.
  EXPECT_EQ(stored, json::Json::array({(*first)["seconds"], (*second)["seconds"]}));

  // The row of the recording is gone.
  exec(db(), "UPDATE meetings SET id = 'renamed' WHERE id = 'rec'");
  // The recording in the store still says rec, but no row has that id now, so the update finds
  // nothing to change.
  EXPECT_EQ(refusal("add_meeting_highlight"), "Meeting not found");
  // The id is put back so that the next refusal comes from the trigger and not from the missing
  // row.
  exec(db(), "UPDATE meetings SET id = 'rec' WHERE id = 'renamed'");

  // A failed save leaves the stored list as it was.
  exec(db(), "CREATE TRIGGER frozen BEFORE UPDATE OF highlights ON meetings BEGIN SELECT RAISE(ABORT, 'frozen'); END");
  EXPECT_EQ(refusal("add_meeting_highlight"), "Failed to save highlight: frozen");
  // Still the two highlights saved before: neither refused call added one.
  EXPECT_EQ(json::Json::parse(scalar("SELECT highlights FROM meetings WHERE id = 'rec'")).size(), 2u);
}

TEST_F(RecordingCommandsTest, MicrophoneTestWithoutADevice) {
  EXPECT_EQ(call("get_mic_test_level")->dump(), "0");
  // Stopping when no test is running is not an error.
  EXPECT_EQ(call("stop_mic_test")->dump(), "null");
  start_fake_recording("rec");
  EXPECT_EQ(refusal("start_mic_test", R"({"microphoneName":null})"), "A meeting is being recorded");
  // rfind with position 0 succeeds only at the very start, so this is a prefix test. The fake
  // recording is still in place, which shows that the argument's type is checked before the
  // running meeting.
  EXPECT_EQ(refusal("start_mic_test", R"({"microphoneName":3})").rfind("invalid args `microphoneName`", 0), 0u);
}

TEST_F(RecordingCommandsTest, StopAndStartRefusals) {
  // A title must be a string; null does not count as leaving it out.
  EXPECT_EQ(refusal("start_meeting_recording", R"({"title":null})").rfind("invalid args `title` for command", 0), 0u);
  EXPECT_EQ(refusal("stop_meeting_recording"), "No meeting is currently recording");
  auto progress = shell.events_named("meeting-finalization-progress");
  // The stop announces its first phase before it finds that nothing is recording, so one event
  // goes out with a null meeting id even though the command is refused.
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].payload, R"({"meetingId":null,"phase":"stopping_audio"})");
  EXPECT_FALSE(context.state->recording_active->load());
}

TEST_F(RecordingCommandsTest, RecordingCheckAndRetention) {
  insert_meeting(db(), "m1");
  // A meeting without a stored check answers null rather than an error.
  EXPECT_EQ(call("get_recording_check", R"({"id":"m1"})")->dump(), "null");
  exec(db(),
       "INSERT INTO recording_checks (meeting_id, receipt) VALUES ('m1', "
       "'{\"microphone\":{\"written_seconds\":3.5,\"sound_detected\":true,\"finalized\":true,\"had_errors\":false},"
       "\"system\":null}')");
  // The receipt comes back with the same keys in the same order as stored.
  EXPECT_EQ(call("get_recording_check", R"({"id":"m1"})")->dump(),
            R"({"microphone":{"written_seconds":3.5,"sound_detected":true,"finalized":true,"had_errors":false},)"
            R"("system":null})");
  exec(db(), "UPDATE recording_checks SET receipt = '{broken'");
  // A receipt that cannot be parsed fails the command instead of passing for a missing one. The
  // wording of the error is left open.
  EXPECT_FALSE(call("get_recording_check", R"({"id":"m1"})"));

  // Retention count 0 without delete-after-transcript prunes nothing.
  EXPECT_EQ(call("apply_audio_retention")->dump(), "0");
}

TEST_F(RecordingCommandsTest, RetryAndImportRefusals) {
  insert_meeting(db(), "done", "ready");
  EXPECT_EQ(refusal("retry_meeting_processing", R"({"id":"done","allowLowMemory":"yes"})")
                .rfind("invalid args `allowLowMemory` for command `retry_meeting_processing`: ", 0),
            0u);
  EXPECT_EQ(refusal("retry_meeting_processing", R"({"id":"nobody"})"), "Meeting not found");

  *context.state->processing_slot.lock() = "other";
  // The slot holds one meeting id at a time, so another meeting in it blocks the retry.
  EXPECT_EQ(refusal("retry_meeting_processing", R"({"id":"done","allowLowMemory":null})"),
            "Meeting other is already being processed");
  // The file does not exist, yet the answer is about the slot: the slot is checked before the path
  // is opened.
  EXPECT_EQ(refusal("import_audio_file", R"({"path":"/nonexistent.mp3"})"),
            "Wait for the current meeting to finish processing");
  // Emptied so that the refusals below come from the recording and then from the trigger.
  context.state->processing_slot.lock()->reset();
  // The refused retries left the status alone.
  EXPECT_EQ(scalar("SELECT status FROM meetings WHERE id = 'done'"), "ready");

  // The meeting being recorded still has its tracks open: it cannot be processed yet.
  start_fake_recording("rec");
  EXPECT_EQ(refusal("retry_meeting_processing", R"({"id":"rec"})"),
            "Stop the active meeting before retrying its processing");
  EXPECT_EQ(scalar("SELECT status FROM meetings WHERE id = 'rec'"), "recording");
  // No refusal so far has queued a job.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM processing_jobs"), "0");
  EXPECT_EQ(refusal("import_audio_file", R"({"path":"/nonexistent.mp3"})"),
            "A recording is in progress \u2014 import this file after the meeting ends.");

  // The queue step fails: the meeting keeps its status and the slot is free again.
  exec(db(), "CREATE TRIGGER no_queue BEFORE UPDATE OF status ON meetings BEGIN SELECT RAISE(ABORT, 'locked'); END");
  // The trigger lets the retry get as far as changing the status and fails it there.
  EXPECT_EQ(refusal("retry_meeting_processing", R"({"id":"done"})"), "Failed to queue transcription: locked");
  EXPECT_EQ(scalar("SELECT status FROM meetings WHERE id = 'done'"), "ready");
  // A slot still taken after this failure would turn away later retries and imports as busy.
  EXPECT_FALSE(context.state->processing_slot.lock()->has_value());
}

}  // namespace
}  // namespace qv::test

namespace qv::commands {
namespace {

// Pins the mode of each command listed here, so moving one between inline and blocking needs a
// matching change in this table.
TEST(MeetingCommandTable, EachCommandRunsInItsMode) {
  struct Row {
    const char* name;
    CommandMode mode;
  };
  const auto inline_mode = CommandMode::Inline;
  const auto blocking = CommandMode::BlockingTask;
  for (const Row& row : {
           Row{"start_meeting_recording", blocking}, Row{"stop_meeting_recording", blocking},
           Row{"get_meeting_audio_levels", inline_mode}, Row{"add_meeting_highlight", inline_mode},
           Row{"start_mic_test", blocking}, Row{"stop_mic_test", inline_mode}, Row{"get_mic_test_level", inline_mode},
           Row{"get_recording_check", blocking}, Row{"retry_meeting_processing", blocking},
           Row{"import_audio_file", blocking}, Row{"apply_audio_retention", blocking}, Row{"list_meetings", blocking},
           Row{"get_meeting_transcript_segments", blocking}, Row{"rename_meeting", inline_mode},
           Row{"rename_speaker", inline_mode}, Row{"update_transcript_segment", inline_mode},
           Row{"replace_all_transcript_text", inline_mode}, Row{"delete_meeting", inline_mode},
           Row{"get_meetings_storage_usage", blocking}, Row{"export_meeting", inline_mode},
       }) {
    const CommandEntry* entry = command_table().find(row.name);
    // Stops at a missing name, because the next line reads through the pointer.
    ASSERT_NE(entry, nullptr) << row.name;
    EXPECT_EQ(entry->mode, row.mode) << row.name;
  }
}

}  // namespace
}  // namespace qv::commands
