#pragma once
// The blocking bodies of stop_meeting_recording and retry_meeting_processing, and what
// cancel_meeting_processing does with the two kinds of cancellation.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "app/support/result.hpp"
#include "storage/records.hpp"

namespace qv {

struct AppState;
struct MeetingStore;
class ShellPort;
class SpeechModel;

inline constexpr std::string_view kCancelledWhileWaiting =
    "Processing was cancelled while this meeting waited for another job to finish. The recording is saved \u2014 "
    "retry processing any time.";

// Ends the recording in progress with the meeting_store lock held (the recorder's stop).
using FinishRecording = std::function<Result<Meeting>(MeetingStore&)>;

struct StopWorkerTiming {
  std::chrono::milliseconds retry_every{750};
  std::chrono::milliseconds report_waiting_every{3000};
};

// Claims processing_slot for `meeting` and runs it. While another meeting's run holds the slot
// it calls `on_wait` and tries again every `retry_every`. A set `cancel_wait` ends the wait with
// the meeting back in `recorded` (kCancelledWhileWaiting) and meeting-processing-cancelled sent;
// it is read only once the slot is ours or still busy, so a cancel is never lost to a run that
// happens to get the slot right after it.
Result<Meeting> process_when_slot_free(AppState& state, ShellPort& shell, const Meeting& meeting,
                                       const std::atomic<bool>& cancel_wait, bool allow_low_memory,
                                       SpeechModel* model, std::chrono::milliseconds retry_every,
                                       const std::function<void()>& on_wait);

// Stops the recording and processes the meeting in the same worker, waiting while another
// meeting is processed (reporting "waiting_for_processing" at most every 3 s); the wait can be
// cancelled per meeting.
Result<Meeting> record_stop_worker(AppState& state, ShellPort& shell, const FinishRecording& finish,
                                   SpeechModel* model = nullptr, StopWorkerTiming timing = {});
// The same with the recorder's own stop (the body of stop_meeting_recording).
Result<Meeting> record_stop_worker(AppState& state, ShellPort& shell);
// Queues the meeting again and processes it, or refuses at once when another run is active.
Result<Meeting> retry_processing_worker(AppState& state, ShellPort& shell, const std::string& meeting_id,
                                        bool allow_low_memory, SpeechModel* model = nullptr);
// Cancels the run of this meeting, or its stop worker's or import's wait for another run. False
// when the meeting is neither processing nor waiting.
bool cancel_processing_for_meeting(AppState& state, const std::string& meeting_id);

}  // namespace qv
