#pragma once
// System audio: the loopback capture of the default output, one worker thread per recording.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "app/support/result.hpp"
#include "audio/one_shot.hpp"
#include "audio/track_writer.hpp"

namespace qv {

class ShellPort;
class CaptureBackend;
class LoopbackClient;

inline constexpr std::uint32_t kSystemAudioRate = 48000;
inline constexpr const char* kSystemAudioLostMessage =
    "System audio capture stopped \xE2\x80\x94 the playback device changed or was disconnected. The rest of this "
    "meeting records your microphone only.";

// What the worker reports to the starter: the device's friendly name, or why it did not start.
using StartReport = Result<std::string>;
struct StopAck {};

struct LoopbackWorkerInput {
  std::shared_ptr<OneShot<StartReport>> start_report;
  TrackSink sink;
  ShellPort* shell = nullptr;
  std::shared_ptr<OneShot<StopAck>> stop_ack;
  std::shared_ptr<std::atomic<bool>> loopback_stop;
  std::shared_ptr<std::atomic<bool>> capture_started;
  std::shared_ptr<LevelCell> level;
  std::shared_ptr<CaptureBackend> backend;
  std::uint32_t sample_rate = kSystemAudioRate;
};

// What the recording keeps of the system-audio capture.
struct SystemAudioWorker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> loopback_stop;
  std::shared_ptr<OneShot<StopAck>> stop_ack;
  TrackWriterControl writer;
  std::uint32_t sample_rate = kSystemAudioRate;
  ~SystemAudioWorker() {
    if (thread.joinable()) thread.detach();
  }
  SystemAudioWorker() = default;
  SystemAudioWorker(SystemAudioWorker&&) = default;
  SystemAudioWorker& operator=(SystemAudioWorker&&) = default;
};

// The thread body: opens and starts the capture, reports, pumps until told to stop.
void run_system_audio_loopback(LoopbackWorkerInput input);

// Pumps packets until `stop` is set (success) or the capture fails (its text).
Status pump_loopback_packets(const std::atomic<bool>& stop, LoopbackClient& client, const TrackSink& sink,
                             LevelCell& level);

// Interleaved stereo float frames to mono: clamp((l + r) / 2, -1, 1).
float stereo_frame_to_mono(float left, float right);

}  // namespace qv
