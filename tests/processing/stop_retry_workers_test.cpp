/*
 * Checks how stopping a recording and retrying a failed meeting share the one processing slot, and
 * what each outcome leaves in the meeting row, the job row, the tray and the events sent. Tests
 * make the slot busy by writing another id into it and free it by hand. A stop that finds it busy
 * waits and tries again, while a retry is refused at once. Tests that must act during a wait run
 * the worker on its own thread and hold off, by polling or with promises, until an event or a slot
 * shows how far it has got.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "processing/stop_retry_workers.hpp"
#include "tests/processing/processing_fixture.hpp"

namespace qv {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ProcessingTest;
using test::ScriptedModel;

// The recorder's stop as the stop worker sees it: the recording slot emptied, the row moved to
// processing with a running job, the meeting answered with meeting.wav as its mix path.
FinishRecording stop_of(const Meeting& meeting) {
  // The meeting is captured by value, so the callback owns its copy and can be built from a
  // temporary such as Meeting{}. It returns that copy, not the row as updated here.
  return [meeting](MeetingStore& store) -> Result<Meeting> {
    // Checked before anything is written, so a stop with nothing recording leaves the database
    // alone.
    if (!store.recording) return fail(std::string("No meeting is currently recording"));
    store.recording.reset();
    auto update = store.connection.prepare("UPDATE meetings SET status = 'processing' WHERE id = ?1");
    update->bind(1, meeting.id);
    if (auto r = update->run(); !r) return fail(r.error());
    upsert_processing_job(store.connection, meeting.id, "transcription", "running", std::nullopt);
    return meeting;
  };
}

class StopWorkerTest : public ProcessingTest {
 protected:
  // Sets both marks of a running recording, the store's slot and the atomic flag. The lock lasts
  // for one statement only. The store has room for one recording, so a second id replaces the
  // first.
  void start_recording(const std::string& id) {
    state.meeting_store.lock()->recording = std::make_unique<ActiveRecording>(ActiveRecording{id});
    state.recording_active->store(true);
  }
  std::vector<json::Json> finalization() { return payloads("meeting-finalization-progress"); }
  // Tries the slot again every 20 ms and reports the wait at most every 200 ms. About ten attempts
  // fit between two reports, so a worker that reported on each attempt would stand out.
  StopWorkerTiming fast{std::chrono::milliseconds(20), std::chrono::milliseconds(200)};
};

TEST_F(StopWorkerTest, StopWithoutRecording) {
  ScriptedModel model(test::numbered_pieces());
  auto result = record_stop_worker(state, shell, stop_of(Meeting{}), &model);
  EXPECT_EQ(result.error(), "No meeting is currently recording");
  // Even a failed stop sends its first phase, with a null id since no recording names a meeting.
  auto sent = finalization();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0]["meetingId"].is_null());
  EXPECT_EQ(sent[0]["phase"], "stopping_audio");
  EXPECT_EQ(shell.tray_states(), std::vector<TrayState>{TrayState::Idle});
}

TEST_F(StopWorkerTest, StopProcessesTheMeeting) {
  Meeting m = recorded_meeting("m1", 3.0);
  start_recording("m1");
  ScriptedModel model(test::numbered_pieces());
  auto result = record_stop_worker(state, shell, stop_of(m), &model);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, "ready");
  EXPECT_FALSE(state.recording_active->load());
  auto sent = finalization();
  // With the slot free there are two phases, stopping and preparing; a wait would add a third
  // event.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["meetingId"], "m1");
  EXPECT_EQ(sent[1]["phase"], "preparing_audio");
  EXPECT_EQ(shell.tray_states(), (std::vector<TrayState>{TrayState::Transcribing, TrayState::Idle}));
  // Ids of stops under way are kept in finalizing_slot, so it must be empty again once the worker
  // returns.
  EXPECT_TRUE(state.finalizing_slot.lock()->empty());
  }

TEST_F(StopWorkerTest, StopWaitsForTheBusySlotAndReportsAtMostEveryInterval) {
  Meeting m = recorded_meeting("m1", 3.0);
  start_recording("m1");
  *state.processing_slot.lock() = "other";
  // The event callback runs on the worker's thread while the test reads the list, so both sides
  // take this mutex.
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> reports;
  // A new recording begins as the run ends: the tray must say so at the end.
  shell.on_event = [&](std::string_view name, const std::string& payload) {
    if (name == "meeting-state-changed" && payload.find("\"status\":\"ready\"") != std::string::npos)
      start_recording("next");
    if (payload.find("waiting_for_processing") == std::string::npos) return;
    std::lock_guard lock(mutex);
    reports.push_back(std::chrono::steady_clock::now());
  };
  ScriptedModel model(test::numbered_pieces());
  // Taken before the worker starts, so the measured time covers every report. A slow machine can
  // only make it longer, which cannot fail the check below.
  const auto begun = std::chrono::steady_clock::now();
  auto worker = std::async(std::launch::async, [&] { return record_stop_worker(state, shell, stop_of(m), &model, fast); });
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(mutex);
    return reports.size() >= 3;
  }));
  {
    // The worker retries every 20 ms but reports at most every 200 ms: n reports need at least
    // (n - 1) intervals of the time the test has waited so far.
    std::lock_guard lock(mutex);
    const auto waited = std::chrono::steady_clock::now() - begun;
    // With three reports, 2 * 200 ms = 400 ms must have passed; reporting on every attempt would
    // get there in about 40 ms.
    EXPECT_LE(static_cast<long>(reports.size() - 1) * fast.report_waiting_every, waited) << reports.size();
  }
  EXPECT_EQ(stored("m1").status, "processing");
  // The worker is not told that the slot is free; it finds out on its next attempt.
  state.processing_slot.lock()->reset();
  auto result = worker.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, "ready");
  // The recording started from inside the "ready" event outranks the idle state that would
  // otherwise end a stop.
  EXPECT_EQ(shell.tray_states().back(), TrayState::Recording);
}

TEST_F(StopWorkerTest, CancellingOneWaitingStopLeavesTheOtherWaiting) {
  Meeting a = recorded_meeting("a", 3.0);
  Meeting b = recorded_meeting("b", 3.0);
  *state.processing_slot.lock() = "other";
  ScriptedModel model(test::numbered_pieces());
  start_recording("a");
  auto first = std::async(std::launch::async, [&] { return record_stop_worker(state, shell, stop_of(a), &model, fast); });
  while (state.finalizing_slot.lock()->count("a") == 0) std::this_thread::sleep_for(5ms);
  // The store holds one recording at a time, so b starts only after a has shown up in
  // finalizing_slot.
  start_recording("b");
  auto second = std::async(std::launch::async, [&] { return record_stop_worker(state, shell, stop_of(b), &model, fast); });
  while (state.finalizing_slot.lock()->count("b") == 0) std::this_thread::sleep_for(5ms);

  // An id that is neither waiting nor running gives false and disturbs nobody.
  EXPECT_FALSE(cancel_processing_for_meeting(state, "nobody"));
  EXPECT_TRUE(cancel_processing_for_meeting(state, "a"));
  auto cancelled = first.get();
  // A cancelled wait is a success that carries the meeting: it goes back to "recorded" with the
  // reason in processing_error, and its job ends as "failed".
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, "recorded");
  EXPECT_EQ(cancelled->processing_error, std::string(kCancelledWhileWaiting));
  EXPECT_EQ(job_status("a"), "failed");
  auto sent = payloads("meeting-processing-cancelled");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["meetingId"], "a");

  // 100 ms spans about five attempts of b, enough to show that a's cancellation did not end b's
  // wait as well.
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);  // b still waits
  state.processing_slot.lock()->reset();
  auto processed = second.get();
  ASSERT_TRUE(processed) << processed.error();
  EXPECT_EQ(processed->status, "ready");
}

TEST_F(StopWorkerTest, CancelWhileWaitingHoldsWhenTheSlotFreesBeforeTheNextAttempt) {
  Meeting m = recorded_meeting("m1", 3.0);
  start_recording("m1");
  *state.processing_slot.lock() = "other";
  ScriptedModel model(test::numbered_pieces());
  // The 400 ms pause leaves room to cancel and free the slot before the worker looks again.
  StopWorkerTiming slow_retry{std::chrono::milliseconds(400), std::chrono::milliseconds(3000)};
  auto worker =
      std::async(std::launch::async, [&] { return record_stop_worker(state, shell, stop_of(m), &model, slow_retry); });
  while (finalization().size() < 3) std::this_thread::sleep_for(5ms);  // the first "waiting_for_processing"
  // Cancelled while the worker sleeps, and the other run ends before the worker looks again.
  EXPECT_TRUE(cancel_processing_for_meeting(state, "m1"));
  // From here the next attempt would find the slot free, so only a remembered cancellation can
  // keep the meeting from being processed.
  state.processing_slot.lock()->reset();
  auto result = worker.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, "recorded");
  EXPECT_EQ(result->processing_error, std::string(kCancelledWhileWaiting));
  // The model was never called and the slot was not left taken, so the run did not start at all.
  EXPECT_EQ(model.piece_sizes.size(), 0u);
  EXPECT_FALSE(state.processing_slot.lock()->has_value());
  EXPECT_EQ(payloads("meeting-processing-cancelled").size(), 1u);
}

TEST_F(StopWorkerTest, CancelReachesTheStoppedMeetingsOwnRun) {
  Meeting m = recorded_meeting("m1", 45.0);
  start_recording("m1");
  // Cancels from inside the model call, when the meeting is already being processed. The call
  // itself still succeeds, so the error that follows comes from the cancellation and not from the
  // model.
  ScriptedModel model([&](int, size_t) -> Result<std::string> {
    EXPECT_TRUE(cancel_processing_for_meeting(state, "m1"));
    return std::string("words");
  });
  auto result = record_stop_worker(state, shell, stop_of(m), &model, fast);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->processing_error, "Meeting processing was cancelled");
  // A run cut short ends its job as "cancelled", unlike a cancelled wait, whose job is "failed".
  EXPECT_EQ(job_status("m1"), "cancelled");
}

// The tray says "transcribing" only while a stop's own processing runs or waits; a retry or an
// import holding the slot does not make it so, whichever way the stop ends.
TEST_F(StopWorkerTest, TrayFollowsStopsNotOtherRuns) {
  *state.processing_slot.lock() = "imported";
  ScriptedModel model(test::numbered_pieces());
  // The stop fails while the import still holds the slot, so a tray that merely followed the slot
  // would wrongly show transcribing here.
  EXPECT_FALSE(record_stop_worker(state, shell, stop_of(Meeting{}), &model, fast));
  EXPECT_EQ(shell.tray_states().back(), TrayState::Idle);

  Meeting m = recorded_meeting("m1", 3.0);
  start_recording("m1");
  // The failed stop above already sent one event, so this worker's third, the wait, is the fourth
  // in all.
  auto worker = std::async(std::launch::async, [&] { return record_stop_worker(state, shell, stop_of(m), &model, fast); });
  while (finalization().size() < 4) std::this_thread::sleep_for(5ms);  // "waiting_for_processing"
  EXPECT_EQ(shell.tray_states().back(), TrayState::Transcribing);
  EXPECT_TRUE(cancel_processing_for_meeting(state, "m1"));
  ASSERT_TRUE(worker.get());
  EXPECT_EQ(shell.tray_states().back(), TrayState::Idle);
}

TEST_F(StopWorkerTest, TrayStaysTranscribingWhileAnotherStopStillWaits) {
  Meeting a = recorded_meeting("a", 3.0);
  Meeting b = recorded_meeting("b", 3.0);
  // The two promises fix the order of the threads: a's run is held until b waits, and b's run
  // until the tray has been checked.
  std::promise<void> b_waits, checked;
  auto b_waiting = b_waits.get_future().share();
  auto checked_done = checked.get_future().share();
  ScriptedModel model([&](int call, size_t) -> Result<std::string> {
    if (call == 0) b_waiting.wait();    // a's run ends only once b waits for the slot
    if (call == 1) checked_done.wait();  // and b's run only once the tray was looked at
    return std::string("words");
  });
  bool told = false;
  shell.on_event = [&](std::string_view, const std::string& payload) {
    // The wait may be reported more than once, but a promise can be set only once; a second
    // set_value would throw.
    if (payload.find("waiting_for_processing") == std::string::npos || told) return;
    told = true;
    b_waits.set_value();
  };
  start_recording("a");
  auto first = std::async(std::launch::async, [&] { return record_stop_worker(state, shell, stop_of(a), &model, fast); });
  while (!state.processing_slot.lock()->has_value()) std::this_thread::sleep_for(5ms);
  // By now a holds the slot, so b is the one that has to wait and model call 0 belongs to a.
  start_recording("b");
  auto second = std::async(std::launch::async, [&] { return record_stop_worker(state, shell, stop_of(b), &model, fast); });
  ASSERT_TRUE(first.get());
  // b is held in its model call or still on its way there, so the tray cannot have gone idle yet.
  EXPECT_EQ(shell.tray_states().back(), TrayState::Transcribing);
  checked.set_value();
  ASSERT_TRUE(second.get());
  EXPECT_EQ(shell.tray_states().back(), TrayState::Idle);
}

TEST_F(ProcessingTest, RetryRefusedWhileAnotherRunsAndQueuesOtherwise) {
  Meeting m = recorded_meeting("m1", 3.0);
  auto update = state.meeting_store.lock()->connection.prepare(
      "UPDATE meetings SET status = 'recorded', processing_error = 'earlier failure' WHERE id = 'm1'");
  ASSERT_TRUE(update->run());
  upsert_processing_job(state.meeting_store.lock()->connection, "m1", "transcription", "failed", "earlier failure");

  ScriptedModel model(test::numbered_pieces());
  *state.processing_slot.lock() = "other";
  // The refusal comes before any change: row, job and events stay as they were.
  EXPECT_EQ(retry_processing_worker(state, shell, "m1", true, &model).error(), "Meeting other is already being processed");
  EXPECT_EQ(stored("m1").status, "recorded");
  EXPECT_EQ(job_status("m1"), "failed");
  EXPECT_TRUE(shell.events().empty());

  state.processing_slot.lock()->reset();
  EXPECT_EQ(retry_processing_worker(state, shell, "missing", false, &model).error(), "Meeting not found");
  // A retry that fails on an unknown id must not keep the slot, or the next retry would be
  // refused.
  EXPECT_FALSE(state.processing_slot.lock()->has_value());

  auto result = retry_processing_worker(state, shell, "m1", true, &model);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, "ready");
  // The worker's true argument reaches the model as its low-memory flag, in a single call.
  EXPECT_EQ(model.low_memory_flags, std::vector<bool>{true});
  auto states = payloads("meeting-state-changed");
  EXPECT_EQ(states.front()["status"], "processing");
  // The old error is cleared as processing starts, not only once it succeeds.
  EXPECT_TRUE(states.front()["processing_error"].is_null());
  EXPECT_EQ(job_status("m1"), "completed");
}

}  // namespace
}  // namespace qv
