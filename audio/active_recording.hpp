#pragma once
// The recording in progress: its meeting, its two track writers and its captures.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "audio/capture_backend.hpp"
#include "audio/live_feed.hpp"
#include "audio/loopback.hpp"
#include "audio/track_writer.hpp"

namespace qv {

struct ActiveRecording {
  std::string meeting_id;
  std::string title;
  std::string started_at;
  std::filesystem::path microphone_path;
  std::filesystem::path system_audio_path;
  std::filesystem::path mixed_audio_path;
  std::unique_ptr<InputStream> microphone_stream;
  TrackWriterControl microphone_writer;
  std::optional<SystemAudioWorker> system_audio;
  // The live-transcription feed and its worker; a recording opens them only while live
  // transcription is switched on, which the settings never allow.
  std::optional<LiveFeed> live_mixer;
  std::optional<LiveTranscription> live_transcription;
  MonoClock::time_point start;
  std::uint32_t microphone_sample_rate = 0;
};

}  // namespace qv
