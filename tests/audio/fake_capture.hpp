#pragma once
// A scripted capture backend: devices with chosen names, formats and failures whose streams
// deliver buffers when the test says so, and a loopback that plays a list of packets and can
// fail part-way.
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "audio/capture_backend.hpp"

namespace qv::test {

class FakeStream;

struct FakeDeviceScript {
  std::optional<std::string> name = "Fake Mic";  // none: the name cannot be read
  InputConfig config{1, 16000, SampleFormat::F32};
  std::optional<std::string> config_error;
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
};

class FakeStream final : public InputStream {
 public:
  FakeStream(InputDataCallback data, InputErrorCallback error, std::shared_ptr<std::atomic<int>> live,
             std::shared_ptr<std::atomic<bool>> hold_release)
      : data_(std::move(data)), error_(std::move(error)), live_(std::move(live)), hold_(std::move(hold_release)) {
    ++*live_;
  }
  // A driver that is slow to let go: the release waits while `hold_release` is set.
  ~FakeStream() override {
    while (hold_ && hold_->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --*live_;
  }
  Status play() override { playing = true; return ok(); }
  Status pause() override { playing = false; return ok(); }
  void deliver_f32(std::vector<float> v) { InputBuffer b; b.f32 = v; data_(b); }
  void deliver_i16(std::vector<std::int16_t> v) { InputBuffer b; b.i16 = v; data_(b); }
  void deliver_u16(std::vector<std::uint16_t> v) { InputBuffer b; b.u16 = v; data_(b); }
  void fail(const std::string& e) { error_(e); }
  std::atomic<bool> playing{false};

 private:
  InputDataCallback data_;
  InputErrorCallback error_;
  std::shared_ptr<std::atomic<int>> live_;
  std::shared_ptr<std::atomic<bool>> hold_;
};

class FakeDevice final : public InputDevice {
 public:
  explicit FakeDevice(FakeDeviceScript script) : script_(std::move(script)) {}
  Result<std::string> name() const override {
    if (!script_.name) return fail(std::string("name unavailable"));
    return *script_.name;
  }
  Result<InputConfig> default_input_config() override {
    if (script_.config_error) return fail(*script_.config_error);
    return script_.config;
  }
  Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig&, InputDataCallback data,
                                                          InputErrorCallback error) override;
  // The most recent stream built on this device (owned by whoever holds it).
  FakeStream* last_stream = nullptr;
  std::shared_ptr<std::atomic<int>> live_streams = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> hold_release = std::make_shared<std::atomic<bool>>(false);

 private:
  FakeDeviceScript script_;
};

class PlayStream;

inline Result<std::unique_ptr<InputStream>> FakeDevice::build_input_stream(const InputConfig&, InputDataCallback data,
                                                                           InputErrorCallback error) {
  if (script_.build_error) return fail(*script_.build_error);
  auto stream = std::make_unique<FakeStream>(std::move(data), std::move(error), live_streams, hold_release);
  last_stream = stream.get();
  if (script_.play_error) {
    // play() of this stream fails
    struct Failing final : InputStream {
      std::unique_ptr<FakeStream> inner;
      std::string error;
      Status play() override { return fail(error); }
      Status pause() override { return ok(); }
    };
    auto failing = std::make_unique<Failing>();
    failing->inner = std::move(stream);
    failing->error = *script_.play_error;
    return std::unique_ptr<InputStream>(std::move(failing));
  }
  return std::unique_ptr<InputStream>(std::move(stream));
}

struct FakePacket {
  std::vector<float> interleaved;
  bool silent = false;
  bool discontinuity = false;
};

struct FakeLoopbackScript {
  std::optional<std::string> open_error;
  std::optional<std::string> start_error;
  std::string device_name = "Speakers";
  std::deque<FakePacket> packets;
  // After the packets are used up: fail every later inspection with this text.
  std::optional<std::string> fail_after_packets;
  // Report nothing and never start (the open blocks until the stop flag of the test is set).
  bool hang_open = false;
};

class FakeLoopbackClient final : public LoopbackClient {
 public:
  explicit FakeLoopbackClient(FakeLoopbackScript script) : script_(std::move(script)) {}
  Status start() override {
    if (script_.start_error) return fail(*script_.start_error);
    return ok();
  }
  Status stop() override { return ok(); }
  Result<std::uint32_t> next_packet_frames() override {
    std::lock_guard lock(mutex_);
    if (script_.packets.empty()) {
      // The first empty inspection lets the pump deliver what it read; the next one fails.
      if (script_.fail_after_packets && drained_++ > 0) {
        return fail("Could not inspect loopback audio: " + *script_.fail_after_packets);
      }
      return 0u;
    }
    return static_cast<std::uint32_t>(script_.packets.front().interleaved.size() / 2);
  }
  Result<LoopbackPacket> get_buffer() override {
    std::lock_guard lock(mutex_);
    current_ = std::move(script_.packets.front());
    script_.packets.pop_front();
    LoopbackPacket p;
    p.data = current_.interleaved.data();
    p.frames = static_cast<std::uint32_t>(current_.interleaved.size() / 2);
    p.silent = current_.silent;
    p.discontinuity = current_.discontinuity;
    return p;
  }
  Status release_buffer(std::uint32_t) override { return ok(); }

 private:
  std::mutex mutex_;
  FakeLoopbackScript script_;
  FakePacket current_;
  int drained_ = 0;
};

class FakeBackend final : public CaptureBackend {
 public:
  std::vector<std::shared_ptr<FakeDevice>> devices;
  std::shared_ptr<FakeDevice> default_device;
  std::optional<std::string> list_error;
  FakeLoopbackScript loopback;
  std::atomic<bool> release_hang{false};

  Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() override {
    if (list_error) return fail(*list_error);
    return std::vector<std::shared_ptr<InputDevice>>(devices.begin(), devices.end());
  }
  Result<std::shared_ptr<InputDevice>> default_input_device() override {
    return std::shared_ptr<InputDevice>(default_device);
  }
  Result<LoopbackOpened> open_loopback() override {
    if (loopback.hang_open) {
      while (!release_hang.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return fail(std::string("gave up"));
    }
    if (loopback.open_error) return fail(*loopback.open_error);
    return LoopbackOpened{std::make_unique<FakeLoopbackClient>(loopback), loopback.device_name};
  }
};

}  // namespace qv::test
