/*
 * Chooses an input device by name or default and opens it either for a recording or for a level
 * test. Both uses follow the same path: select the device, take its default configuration, check
 * the sample format, build the stream with its callbacks, then start it. A recording mixes each
 * buffer down to mono and routes it to the track writer, while a test only stores the level of the
 * buffer. The recording hands its stream and writer control to the caller; the test is kept in the
 * application state until another replaces it.
 */
#include "audio/microphone.hpp"

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/support/log.hpp"
#include "audio/sample_convert.hpp"

namespace qv {
namespace {

bool supported(SampleFormat f) { return f == SampleFormat::F32 || f == SampleFormat::I16 || f == SampleFormat::U16; }

// The format is read from whichever span holds data, not from the configuration. A buffer with
// nothing in it gives an empty vector.
std::vector<float> to_float(const InputBuffer& buffer) {
  if (!buffer.i16.empty()) return i16_to_float(buffer.i16);
  if (!buffer.u16.empty()) return u16_to_float(buffer.u16);
  return std::vector<float>(buffer.f32.begin(), buffer.f32.end());
}

class RunningMicTest final : public MicTest {
 public:
  RunningMicTest(std::unique_ptr<InputStream> stream, std::shared_ptr<LevelCell> level)
      : stream_(std::move(stream)), level_(std::move(level)) {}
  // The stream is released explicitly, ahead of the members' own destruction, so capture ends
  // before this object gives up its share of the level cell.
  ~RunningMicTest() override { stream_.reset(); }
  std::shared_ptr<LevelCell> level_cell() const override { return level_; }

 private:
  std::unique_ptr<InputStream> stream_;
  std::shared_ptr<LevelCell> level_;
};

}  // namespace

Result<std::shared_ptr<InputDevice>> select_input_device(CaptureBackend& backend,
                                                         const std::optional<std::string>& name) {
  // Success with a null device means there is no default input, which is answered with a different
  // text from a backend error.
  if (!name) {
    auto device = backend.default_input_device();
    if (!device) return std::unexpected(device.error());
    if (!*device) return fail(std::string("No microphone is available"));
    return *device;
  }
  auto devices = backend.input_devices();
  if (!devices) return std::unexpected(devices.error());
  for (auto& device : *devices) {
    auto device_name = device->name();
    // One device whose name can't be read doesn't spoil the search; it is skipped.
    if (!device_name) continue;
    if (*device_name == *name) return device;
  }
  // A named device that is missing is an error, with no fall back to the default, so a recording
  // never silently uses another microphone than the one chosen.
  return fail(fmt::format("Microphone '{}' is no longer available", *name));
}

Result<OpenedMicrophone> open_recording_microphone(CaptureBackend& backend, const std::optional<std::string>& name,
                                                   const std::filesystem::path& track_path,
                                                   MonoClock::time_point start,
                                                   std::shared_ptr<LevelCell> level,
                                                   std::optional<LiveSender> live) {
  auto device = select_input_device(backend, name);
  if (!device) return std::unexpected(device.error());
  auto config = (*device)->default_input_config();
  if (!config) return fail("Failed to configure microphone: " + config.error());
  // The writer comes before the stream because the data callback needs its sink, and after the
  // configuration because the track takes the device's sample rate.
  auto writer = spawn_track_writer(track_path, config->sample_rate, start);
  if (!writer) return std::unexpected(writer.error());
  // The live sender has to be in place before the sink is moved into shared ownership below.
  writer->sink.live = std::move(live);
  // From here on a failure stops the writer before answering, so that the start that called this
  // can remove microphone.wav knowing nothing writes to it any more.
  auto refuse = [&writer](std::string text) -> Result<OpenedMicrophone> {
    (void)stop_track_writer(writer->control);
    return fail(std::move(text));
  };
  if (!supported(config->format)) {
    return refuse(fmt::format("Unsupported microphone format: {}", sample_format_name(config->format)));
  }
  // Kept separately for the error callback, since writer->control itself moves to the caller at
  // the end.
  auto counters = writer->control.counters;
  const std::uint16_t channels = config->channels;
  const std::uint32_t rate = config->sample_rate;
  // Shared ownership lets copies of the callback use one and the same sink.
  auto sink = std::make_shared<TrackSink>(std::move(writer->sink));
  auto on_data = [sink, level, channels, rate](const InputBuffer& buffer) {
    // Float samples are mixed down straight from the delivered buffer; the others are converted first.
    if (!buffer.f32.empty()) {
      route_captured_chunk(downmix_to_mono(buffer.f32, channels), *sink, *level, rate, TrackSource::Microphone);
      return;
    }
    auto samples = to_float(buffer);
    route_captured_chunk(downmix_to_mono(samples, channels), *sink, *level, rate, TrackSource::Microphone);
  };
  // A stream error arrives after this function may have returned, so it is recorded in the shared
  // counters and logged, not returned.
  auto on_error = [counters](const std::string& e) {
    counters->capture_failed.store(true);
    log::error("quorvane::meeting", "Microphone stream error: {}", e);
  };
  config->fragment = kRecordingFragment;
  auto stream = (*device)->build_input_stream(*config, std::move(on_data), std::move(on_error));
  if (!stream) return refuse("Failed to start microphone: " + stream.error());
  if (auto s = (*stream)->play(); !s) {
    // The stream goes first, so that capture has ended when refuse stops the writer.
    stream->reset();
    return refuse("Failed to activate microphone: " + s.error());
  }
  OpenedMicrophone opened;
  opened.stream = std::move(*stream);
  // Moved only after the last possible failure, because refuse still needs this control to stop
  // the writer.
  opened.writer = std::move(writer->control);
  opened.sample_rate = rate;
  return opened;
}

// The running test is replaced only once the new stream plays, so a failed attempt leaves the
// earlier one going.
Status open_mic_test_stream(AppState& app, const std::optional<std::string>& microphone_name) {
  {
    // The inner block releases the store's lock before any device is opened, so slow audio calls
    // don't hold up its other users.
    auto store = app.meeting_store.lock();
    if (store->recording) return fail(std::string("A meeting is being recorded"));
  }
  auto backend = capture_backend();
  auto device = select_input_device(*backend, microphone_name);
  if (!device) return std::unexpected(device.error());
  auto config = (*device)->default_input_config();
  if (!config) return fail("Failed to configure microphone: " + config.error());
  auto level = std::make_shared<LevelCell>();
  if (!supported(config->format)) {
    return fail(fmt::format("Unsupported microphone format: {}", sample_format_name(config->format)));
  }
  auto on_data = [level](const InputBuffer& buffer) {
    auto samples = to_float(buffer);
    // An empty buffer leaves the last level standing.
    if (samples.empty()) return;
    // The level is taken over the interleaved samples of all channels, without the mono mix that a
    // recording makes.
    level->store(block_level(samples));
  };
  auto on_error = [](const std::string& e) { log::error("quorvane::audio", "Microphone test stream error: {}", e); };
  auto stream = (*device)->build_input_stream(*config, std::move(on_data), std::move(on_error));
  if (!stream) return fail("Failed to start microphone: " + stream.error());
  if (auto s = (*stream)->play(); !s) return fail("Failed to activate microphone: " + s.error());
  auto test = std::make_unique<RunningMicTest>(std::move(*stream), level);
  auto slot = app.mic_test_stream.lock();
  slot->reset();  // the earlier test's capture stops here
  *slot = std::move(test);
  return ok();
}

Result<std::vector<AudioInput>> list_audio_inputs(CaptureBackend& backend) {
  auto devices = backend.input_devices();
  if (!devices) return std::unexpected(devices.error());
  std::optional<std::string> default_name;
  // A missing or failing default device doesn't fail the list; no entry is then marked as default.
  if (auto d = backend.default_input_device(); d && *d) {
    if (auto n = (*d)->name()) default_name = *n;
  }
  std::vector<AudioInput> inputs;
  for (auto& device : *devices) {
    auto name = device->name();
    // A device without a readable name is left out, as select_input_device could not find it by
    // name either.
    if (!name) continue;
    inputs.push_back({*name, default_name && *default_name == *name});
  }
  return inputs;
}

}  // namespace qv
