#pragma once
// The microphone: device choice, the stream of a recording and the microphone test.
#include <memory>
#include <optional>
#include <string>

#include "app/support/result.hpp"
#include "audio/capture_backend.hpp"
#include "audio/track_writer.hpp"

namespace qv {

struct AppState;

// The input device named exactly `name` (no trimming, no case folding), or the default input.
Result<std::shared_ptr<InputDevice>> select_input_device(CaptureBackend& backend,
                                                         const std::optional<std::string>& name);

struct OpenedMicrophone {
  std::unique_ptr<InputStream> stream;
  TrackWriterControl writer;
  std::uint32_t sample_rate = 0;
};

// Opens the microphone for a recording: device, configuration, the microphone.wav writer at
// the configured rate, format check, stream build and start. On failure what was opened is
// released (the writer finalizes by itself once its sender is gone). With a live sender every
// block also goes to the live-transcription feed.
Result<OpenedMicrophone> open_recording_microphone(CaptureBackend& backend, const std::optional<std::string>& name,
                                                   const std::filesystem::path& track_path,
                                                   MonoClock::time_point start,
                                                   std::shared_ptr<LevelCell> level,
                                                   std::optional<LiveSender> live = std::nullopt);

// The body of start_mic_test.
Status open_mic_test_stream(AppState& app, const std::optional<std::string>& microphone_name);

// A device list entry for the settings page.
struct AudioInput {
  std::string name;
  bool is_default = false;
};
Result<std::vector<AudioInput>> list_audio_inputs(CaptureBackend& backend);

}  // namespace qv
