#pragma once
// A processing run: one meeting's audio becomes a stored, timed transcript. The run executes in
// the blocking worker of the command that asked for it (stop, retry, import); processing_slot
// lets only one run be active in the process.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/support/result.hpp"
#include "storage/records.hpp"

namespace qv {

struct AppState;
class Database;
class ShellPort;

// Compared byte for byte wherever a cancellation must be told from a failure.
inline constexpr std::string_view kProcessingCancelled = "Meeting processing was cancelled";
inline constexpr std::string_view kNoSpeechFound =
    "No recognizable speech was found. Your audio is saved. Play back the microphone and meeting audio to check what "
    "was captured, then retry transcription.";
inline constexpr double kPieceSeconds = 20.0;

// How a run reaches the speech model. By default the shared Transcriber in transcriber_slot,
// locked for the load and again for each piece, so idle unloading can interleave.
class SpeechModel {
 public:
  virtual ~SpeechModel() = default;
  virtual Status ensure_loaded(bool allow_low_memory) = 0;
  virtual Result<std::string> transcribe(std::span<const float> samples_16k) = 0;
};

// Runs the whole processing of `meeting` (as read when the run was requested). Failures of the
// audio or transcription work, and cancellations, end with the meeting back in `recorded` and
// are answered with that meeting; only a busy slot and a failure of the final store step are
// answered as errors. `model` replaces the shared Transcriber (tests, benchmarks).
Result<Meeting> process_meeting(const Meeting& meeting, AppState& state, ShellPort& shell, bool allow_low_memory,
                                SpeechModel* model = nullptr);

// Takes processing_slot for `meeting_id` and clears cancel_running_processing in the same
// critical section. Fails with "Meeting {id} is already being processed" naming the holder.
Status claim_processing_slot(AppState& state, const std::string& meeting_id);
void release_processing_slot(AppState& state);
// process_meeting for a caller that already holds the slot (claim_processing_slot).
Result<Meeting> process_claimed_meeting(const Meeting& meeting, AppState& state, ShellPort& shell,
                                        bool allow_low_memory, SpeechModel* model = nullptr);

// The database side of a failed or cancelled run: status `recorded` with the reason, the mix
// path kept, the job `cancelled` (exact cancellation text) or `failed`. The meeting as read back.
std::optional<Meeting> fail_meeting_processing(Database& db, const std::string& meeting_id, const std::string& error,
                                               const std::optional<std::string>& stored_mix_path);

}  // namespace qv
