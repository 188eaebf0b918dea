#pragma once
// The capture layer seen by the recorder: input devices with their default configuration and
// input streams that deliver interleaved buffers on the backend's own thread, and the loopback
// capture of the default output. The PulseAudio backend is the real one; tests install a
// scripted one. Every error text is already the user-facing one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/support/result.hpp"

namespace qv {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };
const char* sample_format_name(SampleFormat format);

// How much audio a capture stream hands over at a time. Every hand-over wakes the capture
// thread, but a fragment still held by the sound server or the capture library is lost if the
// program dies, so a recording takes 150 ms at a time: a crash loses little more than that (the
// writer puts every block in its file as it arrives), the level meters move six or seven times a
// second, and a track is never more than that behind the wall clock between two hand-overs, well
// inside the half second after which the writer fills it with silence. The microphone test, which
// only drives a meter, takes 100 ms.
inline constexpr std::chrono::milliseconds kRecordingFragment{150};
inline constexpr std::chrono::milliseconds kMeterFragment{100};

struct InputConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
  std::chrono::milliseconds fragment = kMeterFragment;  // a hint; backends may deliver less at a time
};

// One buffer as delivered: exactly one of the three spans is used, per the stream's format.
struct InputBuffer {
  std::span<const float> f32;
  std::span<const std::int16_t> i16;
  std::span<const std::uint16_t> u16;
};

using InputDataCallback = std::function<void(const InputBuffer&)>;
using InputErrorCallback = std::function<void(const std::string&)>;

class InputStream {
 public:
  virtual ~InputStream() = default;  // releasing a stream stops its capture and its callbacks
  virtual Status play() = 0;
  virtual Status pause() = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual Result<std::string> name() const = 0;
  virtual Result<InputConfig> default_input_config() = 0;
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config,
                                                                  InputDataCallback data,
                                                                  InputErrorCallback error) = 0;
};

// A packet of the loopback capture: interleaved stereo float frames.
struct LoopbackPacket {
  const float* data = nullptr;
  std::uint32_t frames = 0;
  bool discontinuity = false;
  bool silent = false;  // the data is to be read as zeros
};

class LoopbackClient {
 public:
  virtual ~LoopbackClient() = default;  // releases everything the client holds
  virtual Status start() = 0;           // error text is the whole sentence
  virtual Status stop() = 0;            // the system's text
  // Frames of the next pending packet (0: nothing pending); the error is the whole sentence.
  virtual Result<std::uint32_t> next_packet_frames() = 0;
  virtual Result<LoopbackPacket> get_buffer() = 0;
  virtual Status release_buffer(std::uint32_t frames) = 0;
  // After a pass that found nothing: waits until a packet may be pending, at most `limit`. A
  // client that cannot tell when data arrives looks again after 5 ms.
  virtual void wait_for_packet(std::chrono::milliseconds limit) {
    std::this_thread::sleep_for(std::min(limit, std::chrono::milliseconds(5)));
  }
};

struct LoopbackOpened {
  std::unique_ptr<LoopbackClient> client;
  std::string device_name;  // the friendly name, or "default output device"
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  virtual Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() = 0;
  // None when the system has no default input.
  virtual Result<std::shared_ptr<InputDevice>> default_input_device() = 0;
  // Connects to the default output's loopback at 48,000 Hz stereo float, not yet started.
  virtual Result<LoopbackOpened> open_loopback() = 0;
};

// The backend in use: PulseAudio unless a test installed another.
std::shared_ptr<CaptureBackend> capture_backend();
void set_capture_backend(std::shared_ptr<CaptureBackend> backend);
std::shared_ptr<CaptureBackend> make_pulse_capture_backend();

}  // namespace qv
