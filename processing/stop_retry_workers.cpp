/*
 * Runs the blocking work behind stopping a recording, retrying a meeting and cancelling either. A
 * stop ends the recording, then waits for processing_slot and processes the meeting in the same
 * worker; a retry does not wait and is refused while the slot is taken. Cancelling depends on the
 * stage: a run polls the flag in AppState, while a waiting worker polls a flag of its own,
 * registered under the meeting's id. Whoever claims the slot must either hand it to
 * process_claimed_meeting or release it.
 */
#include "processing/stop_retry_workers.hpp"

#include <thread>

#include "app/app_state.hpp"
#include "app/shell_port.hpp"
#include "app/tray_status.hpp"
#include "app/support/json.hpp"
#include "audio/recorder.hpp"
#include "processing/processing_run.hpp"
#include "storage/meeting_queries.hpp"
#include "storage/meeting_events.hpp"

namespace qv {
namespace {

// Matched against the error text of claim_processing_slot. If the wording there changes, a busy
// slot no longer leads to a wait but is returned as a failure.
constexpr std::string_view kSlotBusy = "is already being processed";

void emit_finalization(ShellPort& shell, const std::optional<std::string>& meeting_id, std::string_view phase) {
  json::Json payload = {{"meetingId", json::optional_text(meeting_id)}, {"phase", std::string(phase)}};
  (void)shell.emit_all("meeting-finalization-progress", json::to_compact(payload));
}

// Puts the stopped meeting in the finalizing slot with a waiting-cancel flag of its own.
Flag register_waiting_stop(AppState& state, const std::string& id) {
  // The map entry and the returned handle refer to the same flag, so a cancel that finds the entry
  // by id reaches the worker's wait.
  Flag flag = make_flag();
  state.finalizing_slot.lock()->insert_or_assign(id, flag);
  return flag;
}

void unregister_waiting_stop(AppState& state, const std::string& id) { state.finalizing_slot.lock()->erase(id); }

}  // namespace

// Each round tries the claim first and reads the cancel flag afterwards. It ends in a run, a
// recorded cancel or an unexpected claim error; otherwise it waits and tries again.
Result<Meeting> process_when_slot_free(AppState& state, ShellPort& shell, const Meeting& meeting,
                                       const std::atomic<bool>& cancel_wait, bool allow_low_memory,
                                       SpeechModel* model, std::chrono::milliseconds retry_every,
                                       const std::function<void()>& on_wait) {
  for (;;) {
    auto claimed = claim_processing_slot(state, meeting.id);
    if (claimed && !cancel_wait.load()) return process_claimed_meeting(meeting, state, shell, allow_low_memory, model);
    // The slot was won but the wait is already cancelled, so it is given back before the cancel is
    // recorded.
    if (claimed) release_processing_slot(state);
    else if (claimed.error().find(kSlotBusy) == std::string::npos) return fail(claimed.error());
    // Reached with the slot released or still busy, so this worker holds nothing while it puts the
    // meeting back to `recorded`.
    if (cancel_wait.load()) {
      std::optional<Meeting> failed;
      {
        auto store = state.meeting_store.lock();
        failed = fail_meeting_processing(store->connection, meeting.id, std::string(kCancelledWhileWaiting),
                                         meeting.mixed_audio_path);
      }
      json::Json payload = {{"meetingId", meeting.id}, {"message", std::string(kCancelledWhileWaiting)}};
      (void)shell.emit_all("meeting-processing-cancelled", json::to_compact(payload));
      Meeting result = failed ? *failed : meeting;
      (void)emit_meeting_state_changed(shell, result);
      return result;
    }
    // Called before each sleep, so limiting how often it reports is left to the callback. A cancel
    // set during the sleep is seen after at most about one retry_every.
    on_wait();
    std::this_thread::sleep_for(retry_every);
  }
}

Result<Meeting> record_stop_worker(AppState& state, ShellPort& shell, const FinishRecording& finish,
                                   SpeechModel* model, StopWorkerTiming timing) {
  // Read under a short lock of its own, so that the "stopping_audio" event goes out before finish
  // takes the lock for the whole stop.
  std::optional<std::string> recording_id;
  {
    auto store = state.meeting_store.lock();
    if (store->recording) recording_id = store->recording->meeting_id;
  }
  emit_finalization(shell, recording_id, "stopping_audio");
  Result<Meeting> stopped = fail(std::string("No meeting is currently recording"));
  {
    auto store = state.meeting_store.lock();
    // The recording flag is cleared whatever finish answers. A run paused in wait_while_recording
    // would otherwise stay paused after a failed stop.
    stopped = finish(*store);
    // Cleared before the store is released, so a start that follows at once keeps its flag.
    state.recording_active->store(false);
  }
  if (!stopped) {
    refresh_tray_state(state, shell);
    return stopped;
  }

  const Meeting meeting = *stopped;
  // In the finalizing slot before the tray is set: from here on the tray reads "transcribing"
  // until this worker ends, whichever other worker sets it meanwhile.
  Flag cancel_wait = register_waiting_stop(state, meeting.id);
  refresh_tray_state(state, shell);
  emit_finalization(shell, meeting.id, "preparing_audio");
  (void)emit_meeting_state_changed(shell, meeting);

  // Empty at first, so the first wait is reported at once. With the default 750 ms retry and 3000
  // ms limit, about every fourth try reports after that.
  std::optional<std::chrono::steady_clock::time_point> last_report;
  Result<Meeting> result =
      process_when_slot_free(state, shell, meeting, *cancel_wait, false, model, timing.retry_every, [&] {
        auto now = std::chrono::steady_clock::now();
        if (!last_report || now - *last_report >= timing.report_waiting_every) {
          emit_finalization(shell, meeting.id, "waiting_for_processing");
          last_report = now;
        }
      });

  // The entry goes before the tray is refreshed, otherwise the tray would still count this meeting
  // as being worked on.
  unregister_waiting_stop(state, meeting.id);
  refresh_tray_state(state, shell);
  return result;
}

Result<Meeting> record_stop_worker(AppState& state, ShellPort& shell) {
  return record_stop_worker(state, shell, [&state](MeetingStore& store) { return finish_meeting_recording(store, state); });
}

Result<Meeting> retry_processing_worker(AppState& state, ShellPort& shell, const std::string& meeting_id,
                                        bool allow_low_memory, SpeechModel* model) {
  // The slot is claimed before the meeting is queued, so a refused retry changes nothing and a
  // queued meeting always gets its run.
  if (auto claimed = claim_processing_slot(state, meeting_id); !claimed) return fail(claimed.error());
  Result<Meeting> queued = fail(std::string());
  {
    auto store = state.meeting_store.lock();
    queued = queue_meeting_transcription(store->connection, meeting_id);
  }
  if (!queued) {
    // No run will follow to free the slot, so it has to be released here.
    release_processing_slot(state);
    return queued;
  }
  (void)emit_meeting_state_changed(shell, *queued);
  return process_claimed_meeting(*queued, state, shell, allow_low_memory, model);
}

// Looks for a run first and for a wait second. A stopped meeting keeps its finalizing entry while
// it runs, and by then its waiting flag is no longer read, so the running flag has to take
// precedence.
bool cancel_processing_for_meeting(AppState& state, const std::string& meeting_id) {
  {
    auto slot = state.processing_slot.lock();
    // An empty slot compares unequal to any id, so no separate check is needed.
    if (*slot == meeting_id) {
      state.cancel_running_processing->store(true);
      return true;
    }
  }
  // The two maps are locked one after the other, never together, and the first entry found settles
  // the answer.
  for (auto* slot : {&state.finalizing_slot, &state.waiting_imports}) {
    auto waiting = slot->lock();
    auto it = waiting->find(meeting_id);
    if (it == waiting->end()) continue;
    it->second->store(true);
    return true;
  }
  return false;
}

}  // namespace qv
