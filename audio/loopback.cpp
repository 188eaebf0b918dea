#include "audio/loopback.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>

#include "app/app_state.hpp"
#include "app/shell_port.hpp"
#include "app/support/json.hpp"
#include "app/support/log.hpp"
#include "audio/capture_backend.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Longer than one capture fragment (kRecordingFragment), so a running capture wakes for its data
// and not for the limit; a stop is still seen inside the 500 ms it allows.
constexpr auto kIdleWaitLimit = 200ms;
static_assert(kIdleWaitLimit > kRecordingFragment && kIdleWaitLimit < 500ms);

// The mono samples of one pass over the pending packets, converted straight from each packet.
class MonoBlock {
 public:
  MonoBlock() { samples_.reserve(24000); }
  void append(const float* frames, std::size_t count) {
    const std::size_t at = samples_.size();
    samples_.resize(at + count);
    float* out = samples_.data() + at;
    for (std::size_t i = 0; i < count; ++i) out[i] = stereo_frame_to_mono(frames[2 * i], frames[2 * i + 1]);
  }
  void append_zeros(std::size_t count) { samples_.insert(samples_.end(), count, 0.0f); }
  // The block gathered so far; the next pass starts empty.
  std::vector<float> take() {
    std::vector<float> out;
    out.reserve(24000);
    out.swap(samples_);
    return out;
  }

 private:
  std::vector<float> samples_;
};

}  // namespace

float stereo_frame_to_mono(float left, float right) {
  float mono = (left + right) * 0.5f;
  if (std::isnan(mono)) return mono;
  return std::clamp(mono, -1.0f, 1.0f);
}

Status pump_loopback_packets(const std::atomic<bool>& stop, LoopbackClient& client, const TrackSink& sink,
                             LevelCell& level) {
  MonoBlock block;
  for (;;) {
    if (stop.load()) return ok();
    bool read = false;
    auto frames = client.next_packet_frames();
    if (!frames) return std::unexpected(frames.error());
    while (*frames > 0) {
      auto packet = client.get_buffer();
      if (!packet) return std::unexpected(packet.error());
      // Silence by the frame count this buffer call returned.
      if (packet->data && !packet->silent) {
        block.append(packet->data, packet->frames);
      } else {
        block.append_zeros(packet->frames);
      }
      if (auto released = client.release_buffer(packet->frames); !released) {
        return fail("Could not read loopback audio: " + released.error());
      }
      if (packet->discontinuity) {
        log::warn("quorvane::system_audio_windows", "Windows reported a discontinuity in system audio");
      }
      read = true;
      frames = client.next_packet_frames();
      if (!frames) return std::unexpected(frames.error());
    }
    if (read) {
      auto samples = block.take();
      if (!samples.empty()) route_captured_chunk(std::move(samples), sink, level, kSystemAudioRate, TrackSource::System);
    }
    // Nothing was pending: wait for the next packet (a stop is seen within the limit).
    if (!read) client.wait_for_packet(kIdleWaitLimit);
  }
}

void run_system_audio_loopback(LoopbackWorkerInput input) {
  std::optional<std::string> failure;
  {
    auto opened = input.backend->open_loopback();
    if (!opened) {
      failure = opened.error();
    } else {
      auto& client = *opened->client;
      if (auto started = client.start(); !started) {
        failure = started.error();
      } else {
        input.capture_started->store(true);
        input.start_report->send(StartReport(opened->device_name));
        auto pumped = pump_loopback_packets(*input.loopback_stop, client, input.sink, *input.level);
        if (!pumped) failure = pumped.error();
        if (auto stopped = client.stop(); !stopped) {
          log::warn("quorvane::system_audio_windows", "Could not stop Windows loopback capture cleanly: {}",
                    stopped.error());
        }
      }
    }
    // The client and its connection are released here.
  }
  if (failure) {
    if (input.capture_started->load()) {
      input.sink.counters->capture_failed.store(true);
      input.level->store(0.0f);
      if (input.shell) {
        json::Json payload = json::Json::object();
        payload["message"] = kSystemAudioLostMessage;
        payload["detail"] = *failure;
        (void)input.shell->emit_all("system-audio-lost", json::to_compact(payload));
      }
    } else {
      input.start_report->send(StartReport(std::unexpected(*failure)));
    }
    log::error("quorvane::meeting", "Windows system-audio capture stopped: {}", *failure);
  }
  input.start_report->close();
  {
    TrackSink released = std::move(input.sink);  // the writer's last sender goes here
  }
  input.stop_ack->send(StopAck{});
  input.stop_ack->close();
}

}  // namespace qv
