/*
 * Runs the whole processing of a meeting against a real store and real WAV files, with a scripted
 * model in place of speech recognition. A run claims the processing slot, mixes the two tracks,
 * transcribes the mix in 20-second pieces, stores the result and sends events along the way. The
 * tests compare those events, the stored rows and the files left in the meeting's folder. Failures
 * are injected through the model, the file system, database hooks or the shell's event hook, which
 * can set the shared cancel flag in the middle of a run.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "app/support/log.hpp"
#include "tests/processing/processing_fixture.hpp"

namespace qv {
namespace {
namespace fs = std::filesystem;
using test::ProcessingTest;
using test::ScriptedModel;

// Reduces progress events to phase and seconds, so a whole run can be compared as one list in
// order.
std::vector<std::pair<std::string, double>> progress_of(const std::vector<json::Json>& events) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& e : events) out.emplace_back(e["phase"].get<std::string>(), e["processedSeconds"].get<double>());
  return out;
}

TEST_F(ProcessingTest, RecordedMeetingBecomesReadyInOrder) {
  Meeting m = recorded_meeting("m1", 50.0);
  test::write_file(folder / "meeting.wav", "stale mix to be replaced");
  // The blank answer for the second piece must produce no segment, and the spaces around the first
  // must be trimmed before storing.
  ScriptedModel model([](int call, size_t) -> Result<std::string> {
    if (call == 0) return std::string("  We agreed the plan today. Action item: send the deck. ");
    if (call == 1) return std::string("   ");
    return std::string("The end of the meeting is here.");
  });
  auto result = process_meeting(m, state, shell, false, &model);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, "ready");

  auto progress = payloads("meeting-processing-progress");
  EXPECT_EQ(progress_of(progress), (std::vector<std::pair<std::string, double>>{
                                       {"mixing", 20}, {"mixing", 40}, {"mixing", 50}, {"transcribing", 0},
                                       {"transcribing", 20}, {"transcribing", 40}, {"transcribing", 50}}));
  EXPECT_EQ(progress[0]["totalSeconds"], 50.0);
  EXPECT_EQ(progress[0]["meetingId"], "m1");
  // 50 seconds at 16 kHz are 800000 samples: two full pieces of 320000 and a rest of 160000. The
  // progress steps at 20, 40 and 50 follow the same cut.
  EXPECT_EQ(model.piece_sizes, (std::vector<size_t>{320000, 320000, 160000}));
  EXPECT_EQ(model.low_memory_flags, std::vector<bool>{false});

  // Segments: one per piece with text, sent as they are recognised, before the state change.
  auto segments = payloads("meeting-transcript-segment");
  ASSERT_EQ(segments.size(), 2u);
  // The second segment comes from the third piece. Its time follows the position in the audio, so
  // the silent piece leaves a gap from 20 to 40.
  EXPECT_EQ(segments[1]["segment"]["start_seconds"], 40.0);
  EXPECT_EQ(segments[1]["segment"]["end_seconds"], 50.0);
  auto events = shell.events();
  EXPECT_EQ(events.back().name, "meeting-state-changed");

  Meeting s = stored("m1");
  EXPECT_EQ(s.status, "ready");
  EXPECT_EQ(s.transcript, "We agreed the plan today. Action item: send the deck. The end of the meeting is here.");
  // The transcript has just three sentences and the summary takes up to three, so the two are
  // equal.
  EXPECT_EQ(s.summary, s.transcript);
  EXPECT_EQ(s.action_items, std::vector<std::string>{"Action item: send the deck."});
  EXPECT_EQ(s.mixed_audio_path, (folder / "meeting.wav").string());
  EXPECT_FALSE(s.processing_error.has_value());
  auto rows = stored_segments("m1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].text, "We agreed the plan today. Action item: send the deck.");
  EXPECT_EQ(job_status("m1"), "completed");

  // The mix is a fresh 16 kHz mono file; the partial is gone; the text files exist.
  auto reader = WavReader::open(folder / "meeting.wav");
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->sample_rate(), 16000u);
  EXPECT_EQ(reader->channels(), 1u);
  EXPECT_EQ(reader->sample_count(), 800000u);
  EXPECT_FALSE(fs::exists(folder / "meeting.wav.partial"));
  EXPECT_TRUE(fs::exists(folder / "transcript.txt"));
  EXPECT_TRUE(fs::exists(folder / "notes.md"));
  EXPECT_FALSE(state.processing_slot.lock()->has_value());
  EXPECT_GT(state.model_last_used_ms->load(), 0u);
  EXPECT_TRUE(fs::exists(m.microphone_path));
}

TEST_F(ProcessingTest, MixPassesRealAudioChecks) {
  // The shell's "command -v" returns nonzero when the tool is not found, and the test is then
  // skipped instead of failing.
  if (std::system("command -v ffprobe > /dev/null") != 0) GTEST_SKIP() << "ffprobe is not installed";
  Meeting m = recorded_meeting("m1", 3.0);
  ScriptedModel model(test::numbered_pieces());
  ASSERT_TRUE(process_meeting(m, state, shell, false, &model));
  std::string probe = (folder / "probe.txt").string();
  ASSERT_EQ(std::system(("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,duration -of "
                         "default=nw=1 '" + (folder / "meeting.wav").string() + "' > '" + probe + "'").c_str()),
            0);
  EXPECT_EQ(test::read_file(probe), "codec_name=pcm_s16le\nsample_rate=16000\nchannels=1\nduration=3.000000\n");
}

TEST_F(ProcessingTest, BusySlotChangesNothing) {
  Meeting m = recorded_meeting("m1", 2.0);
  *state.processing_slot.lock() = "other";
  ScriptedModel model(test::numbered_pieces());
  auto result = process_meeting(m, state, shell, false, &model);
  EXPECT_EQ(result.error(), "Meeting other is already being processed");
  EXPECT_TRUE(shell.events().empty());
  EXPECT_EQ(stored("m1").status, "processing");
  // The slot belongs to the other run. Clearing it on the way out would let a further run start
  // beside that one.
  EXPECT_EQ(*state.processing_slot.lock(), "other");
}

// Every failure of the audio or transcription work keeps the audio and returns the meeting to
// recorded with the reason, a marked job and the events.
TEST_F(ProcessingTest, FailuresGoThroughTheFailurePath) {
  // inject is called once the meeting and its tracks exist, so it can place obstacles in the
  // folder. expected_start is only a prefix because an operating system message may follow it.
  struct Case {
    const char* name;
    std::function<void(const Meeting&, ScriptedModel&)> inject;
    std::string expected_start;
    const char* job;
    const char* event;
  };
  const std::string memory_text = "Not enough available RAM for transcription. 0.3 GiB is available";
  std::vector<Case> cases = {
      {"folder where meeting.wav goes",
       [&](const Meeting&, ScriptedModel&) { fs::create_directories(folder / "meeting.wav" / "x"); },
       "Failed to publish mixed meeting audio: ", "failed", "meeting-processing-error"},
      {"memory refusal at load", [&](const Meeting&, ScriptedModel& model) { model.load_error = memory_text; },
       memory_text, "failed", "meeting-processing-error"},
      {"cancel while mixing",
       [&](const Meeting&, ScriptedModel&) {
         // The hook runs inside emit_all, so the flag is already set when the run continues after
         // sending its first progress event.
         shell.on_event = [&](std::string_view name, const std::string&) {
           if (name == "meeting-processing-progress") state.cancel_running_processing->store(true);
         };
       },
       "Meeting processing was cancelled", "cancelled", "meeting-processing-cancelled"},
      {"cancel while transcribing",
       [&](const Meeting&, ScriptedModel&) {
         // Waits for the report at 20 seconds, when one piece is already transcribed. That text
         // must not reach the store, which the check for empty segments at the end of the loop
         // confirms.
         shell.on_event = [&](std::string_view name, const std::string& payload) {
           if (name == "meeting-processing-progress" && payload.find("\"transcribing\"") != std::string::npos &&
               payload.find("\"processedSeconds\":20") != std::string::npos)
             state.cancel_running_processing->store(true);
         };
       },
       "Meeting processing was cancelled", "cancelled", "meeting-processing-cancelled"},
      {"cancel while paused for a recording",
       [&](const Meeting&, ScriptedModel&) {
         // An active recording holds the run at its pause, so the cancel must be noticed while it
         // is waiting and not only between pieces.
         state.recording_active->store(true);
         shell.on_event = [&](std::string_view, const std::string& payload) {
           if (payload.find("\"paused\"") != std::string::npos) state.cancel_running_processing->store(true);
         };
       },
       "Meeting processing was cancelled", "cancelled", "meeting-processing-cancelled"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one shell and one state. A hook or recording flag left from the case before
    // would cancel or pause this one; the cancel flag is cleared by the claim.
    shell.on_event = nullptr;
    state.recording_active->store(false);
    // The pointer difference is the index of the case, giving ids m-0, m-1 and so on, each with a
    // folder of its own. 45 seconds make three pieces, so the cancel at 20 falls in the middle.
    Meeting m = recorded_meeting(std::string("m-") + std::to_string(&c - cases.data()), 45.0);
    ScriptedModel model(test::numbered_pieces());
    c.inject(m, model);
    auto result = process_meeting(m, state, shell, false, &model);
    // A failed run still returns a meeting. The reason is in its processing_error, not in the
    // error of the result.
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, "recorded");
    ASSERT_TRUE(result->processing_error.has_value());
    EXPECT_EQ(result->processing_error->substr(0, c.expected_start.size()), c.expected_start);
    EXPECT_EQ(job_status(m.id), c.job);
    auto sent = payloads(c.event);
    // Events pile up in the shared shell over the cases, so only the latest one belongs to this
    // meeting.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back()["meetingId"], m.id);
    EXPECT_EQ(sent.back()["message"], *result->processing_error);
    EXPECT_EQ(shell.events().back().name, "meeting-state-changed");
    EXPECT_TRUE(fs::exists(m.microphone_path));
    EXPECT_TRUE(fs::exists(m.system_audio_path));
    if (std::string(c.job) == "cancelled") EXPECT_FALSE(fs::exists(folder / "meeting.wav.partial"));
    EXPECT_FALSE(state.processing_slot.lock()->has_value());
    EXPECT_TRUE(stored_segments(m.id).empty());
  }
}

TEST_F(ProcessingTest, CancelRightAfterTheClaimIsKept) {
  Meeting m = recorded_meeting("m1", 5.0);
  state.cancel_running_processing->store(true);  // left over from an earlier run: cleared by the claim
  ASSERT_TRUE(claim_processing_slot(state, "m1"));
  EXPECT_FALSE(state.cancel_running_processing->load());
  state.cancel_running_processing->store(true);  // arrives right after the claim
  ScriptedModel model(test::numbered_pieces());
  // The slot is already held, so this entry point must neither claim it again nor clear the flag.
  // The cancel then takes effect before the model receives any samples.
  auto result = process_claimed_meeting(m, state, shell, false, &model);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->processing_error, "Meeting processing was cancelled");
  EXPECT_TRUE(model.piece_sizes.empty());
}

TEST_F(ProcessingTest, StoreFailureIsReturnedWithoutEvents) {
  Meeting m = recorded_meeting("m1", 5.0);
  // The trigger fires only when the status becomes ready, so earlier writes pass and the storing
  // of the finished transcript fails. Its message is the error expected below.
  ASSERT_TRUE(state.meeting_store.lock()->connection.execute(
      "CREATE TRIGGER refuse BEFORE UPDATE OF status ON meetings WHEN NEW.status = 'ready' "
      "BEGIN SELECT RAISE(ABORT, 'store refused'); END"));
  ScriptedModel model(test::numbered_pieces());
  auto result = process_meeting(m, state, shell, false, &model);
  EXPECT_EQ(result.error(), "store refused");
  EXPECT_EQ(stored("m1").status, "processing");
  EXPECT_TRUE(stored_segments("m1").empty());  // the transaction was rolled back
  EXPECT_TRUE(shell.events_named("meeting-state-changed").empty());
  EXPECT_TRUE(shell.events_named("meeting-processing-error").empty());
  // The slot must be freed on this path too, or no later meeting could be processed.
  EXPECT_FALSE(state.processing_slot.lock()->has_value());
}

// The process ends right after the transaction that stores the transcript: every later commit
// of the run is lost (the commit hook turns it into a rollback). What is left must agree: a ready
// meeting has a completed job, which start-up then leaves alone.
TEST_F(ProcessingTest, JobIsCompletedInTheTranscriptsTransaction) {
  Meeting m = recorded_meeting("m1", 5.0);
  // Shared by the two hooks below. segments_written notes that transcript rows were touched;
  // after_transcript is set by the commit that follows and stays set.
  struct Cut {
    bool segments_written = false;
    bool after_transcript = false;
  } cut;
  sqlite3* raw = state.meeting_store.lock()->connection.raw();
  // SQLite takes plain function pointers, so the lambdas capture nothing and reach the flags
  // through the argument pointer.
  sqlite3_update_hook(
      raw,
      [](void* arg, int, const char*, const char* table, sqlite3_int64) {
        if (std::string_view(table) == "transcript_segments") static_cast<Cut*>(arg)->segments_written = true;
      },
      &cut);
  // A nonzero return makes SQLite roll the transaction back. The first commit after the segment
  // rows returns 0 and sets the flag; from then on the hook returns 1 and later commits are lost.
  sqlite3_commit_hook(
      raw,
      [](void* arg) -> int {
        auto* c = static_cast<Cut*>(arg);
        if (c->after_transcript) return 1;
        if (c->segments_written) c->after_transcript = true;
        return 0;
      },
      &cut);
  ScriptedModel model(test::numbered_pieces());
  (void)process_meeting(m, state, shell, false, &model);
  // The hooks point at a local variable, so they must be removed before it goes out of scope.
  sqlite3_commit_hook(raw, nullptr, nullptr);
  sqlite3_update_hook(raw, nullptr, nullptr);
  // Without this check the test could pass when no segment was ever committed and nothing had been
  // cut off.
  ASSERT_TRUE(cut.after_transcript);
  EXPECT_EQ(stored("m1").status, "ready");
  EXPECT_EQ(job_status("m1"), "completed");
}

TEST_F(ProcessingTest, EmptyMixFallsBackToTheMicrophoneTrack) {
  Meeting m = recorded_meeting("m1", 30.0);
  // Two mix pieces, then two microphone pieces, then two system-audio pieces.
  ScriptedModel model([](int call, size_t) -> Result<std::string> {
    // 30 seconds make two pieces per source. Calls 0 and 1 are the mix and stay empty, which
    // starts the fallback; 2 and 3 are the microphone, 4 and 5 the system audio.
    if (call == 2) return std::string("mic early");
    if (call == 3) return std::string("mic late");
    if (call == 4) return std::string("system early");
    return std::string("");
  });
  // Must exist before the run starts, as it has to see the log lines written during it.
  log::Capture logs;
  auto result = process_meeting(m, state, shell, false, &model);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, "ready");
  EXPECT_TRUE(logs.contains(log::Level::Info, "quorvane::meeting", "Mixed transcript was empty; trying an original audio track"));
  auto phases = progress_of(payloads("meeting-processing-progress"));
  EXPECT_EQ(phases[phases.size() - 1], (std::pair<std::string, double>{"transcribing_sources", 30}));
  // Sent only after both tracks were tried, sorted by start with the microphone first on ties.
  auto segments = payloads("meeting-transcript-segment");
  ASSERT_EQ(segments.size(), 3u);
  // Both early segments start at 0 and the late one at 20. The system text therefore moves between
  // the two microphone texts, although it was recognised last.
  EXPECT_EQ(segments[0]["segment"]["text"], "mic early");
  EXPECT_EQ(segments[1]["segment"]["text"], "system early");
  EXPECT_EQ(segments[2]["segment"]["text"], "mic late");
  EXPECT_EQ(stored("m1").transcript, "mic early system early mic late");
}

TEST_F(ProcessingTest, SilenceEverywhereKeepsTheMeetingRecorded) {
  const std::string no_speech(kNoSpeechFound);
  Meeting m = recorded_meeting("m1", 5.0);
  ScriptedModel silent([](int, size_t) -> Result<std::string> { return std::string(" "); });
  auto result = process_meeting(m, state, shell, false, &silent);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->processing_error, no_speech);

  Meeting m2 = recorded_meeting("m2", 5.0);
  // Five seconds are one piece per source, so call 1 is the microphone track after an empty mix.
  // Its error is appended to the usual message instead of replacing it.
  ScriptedModel failing([](int call, size_t) -> Result<std::string> {
    if (call == 1) return fail(std::string("engine hiccup"));
    return std::string("");
  });
  result = process_meeting(m2, state, shell, false, &failing);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->processing_error, no_speech + " Source recovery failed: engine hiccup");
}

TEST_F(ProcessingTest, SavedMixIsUsedWhenATrackIsUnreadable) {
  // The tracks are not generated here. The microphone file is long enough to hold a header but is
  // no WAV, which rules out a new mix.
  Meeting m = recorded_meeting("m1", 5.0, false);
  test::write_file(m.microphone_path, "not a wav file at all, and longer than the header");
  test::write_tone(folder / "system-audio.wav", 48000, 5.0, 0.1f);
  test::write_tone(folder / "meeting.wav", 16000, 5.0, 0.2f);
  std::string before = test::read_file(folder / "meeting.wav");
  ScriptedModel model(test::numbered_pieces());
  auto result = process_meeting(m, state, shell, false, &model);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, "ready");
  EXPECT_EQ(test::read_file(folder / "meeting.wav"), before);
  EXPECT_EQ(test::read_file(m.microphone_path), "not a wav file at all, and longer than the header");  // no repair
  // The two events are the transcription's start at 0 and its end at 5 seconds; mixing would have
  // added its own.
  EXPECT_TRUE(shell.events_named("meeting-processing-progress").size() == 2);  // no mixing
}

TEST_F(ProcessingTest, FailedRebuildFallsBackToTheSavedMix) {
  Meeting m = recorded_meeting("m1", 5.0);
  test::write_tone(folder / "meeting.wav", 16000, 5.0, 0.2f);
  // A readable WAV whose repair is refused: a LIST chunk sits before the data chunk, so bytes
  // 36-39 are not "data".
  std::string bytes = test::read_file(m.microphone_path);
  // The length is given because the text holds zero bytes, where the string would otherwise end.
  // The chunk is its name, a little-endian size of 4 and four bytes of content.
  std::string list("LIST\x04\0\0\0INFO", 12);
  bytes.insert(36, list);
  // The RIFF size counts everything after its first eight bytes. It is written back low byte first
  // to match the longer file.
  std::uint32_t riff = static_cast<std::uint32_t>(bytes.size() - 8);
  for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<char>((riff >> (8 * i)) & 0xff);
  test::write_file(m.microphone_path, bytes);
  // The track must still count as readable. Otherwise the run would skip the rebuild and take the
  // path of the test above.
  ASSERT_TRUE(is_readable_wav(m.microphone_path));
  log::Capture logs;
  ScriptedModel model(test::numbered_pieces());
  auto result = process_meeting(m, state, shell, false, &model);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, "ready");
  EXPECT_TRUE(logs.contains(log::Level::Warn, "quorvane::meeting", "Keeping saved meeting mix after rebuild failed: "));
}

TEST_F(ProcessingTest, ImportedMeetingWithoutItsFile) {
  Meeting m;
  m.id = "imp";
  m.title = "Imported";
  m.status = "processing";
  m.started_at = "2025-01-01T10:00:00+00:00";
  // Neither the file nor its folder exists, and there are no tracks to mix instead. The run must
  // end with a stated reason in the meeting.
  m.mixed_audio_path = (dir / "gone" / "meeting.wav").string();
  test::insert_meeting(state.meeting_store.lock()->connection, m);
  ScriptedModel model(test::numbered_pieces());
  auto result = process_meeting(m, state, shell, false, &model);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->processing_error, "The imported meeting audio file is missing");
}

TEST_F(ProcessingTest, RecordingPausesTheRunOnceAndItContinues) {
  Meeting m = recorded_meeting("m1", 5.0);
  state.recording_active->store(true);
  // Set in the hook on the thread that runs the processing and read by the stopper thread, hence
  // atomic.
  std::atomic<bool> paused{false};
  shell.on_event = [&](std::string_view name, const std::string& payload) {
    if (name == "meeting-processing-progress" && payload.find("\"paused\"") != std::string::npos) paused = true;
  };
  // The recording ends once the run has reported its pause (and a few checks later).
  std::thread stopper([&] {
    test::eventually([&] { return paused.load(); });
    // Keeps the pause going for a while, so a run that reported it at every check would send more
    // than the one event counted below.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    state.recording_active->store(false);
  });
  ScriptedModel model(test::numbered_pieces());
  auto result = process_meeting(m, state, shell, false, &model);
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  stopper.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, "ready");
  auto phases = progress_of(payloads("meeting-processing-progress"));
  EXPECT_EQ(std::count(phases.begin(), phases.end(), std::pair<std::string, double>{"paused", 0}), 1);
  EXPECT_EQ(phases[0].first, "mixing");  // mixing is not interrupted by the recording
}

TEST_F(ProcessingTest, RetentionThatPrunesTheMeetingSendsASecondState) {
  state.settings.lock()->delete_audio_after_transcript = true;
  Meeting m = recorded_meeting("m1", 5.0);
  ScriptedModel model(test::numbered_pieces());
  auto result = process_meeting(m, state, shell, false, &model);
  ASSERT_TRUE(result) << result.error();
  auto states = payloads("meeting-state-changed");
  // The first event shows the meeting as ready with its audio paths, the second shows it after the
  // audio was deleted. The returned meeting matches the second.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0]["microphone_path"], m.microphone_path);
  EXPECT_EQ(states[1]["microphone_path"], "");
  EXPECT_TRUE(states[1]["mixed_audio_path"].is_null());
  EXPECT_EQ(result->microphone_path, "");
  // Only the audio goes; the text file written from the transcript stays in the folder.
  EXPECT_TRUE(fs::exists(folder / "transcript.txt"));
  EXPECT_FALSE(fs::exists(folder / "meeting.wav"));
}

}  // namespace
}  // namespace qv
