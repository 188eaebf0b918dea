#pragma once
// Turning an audio file into a new meeting: decode (FFmpeg, local files and audio containers
// only), mix down to mono, resample to 16 kHz and write meeting.wav as the file is read, so the
// memory used does not grow with the file's length.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "app/support/result.hpp"
#include "storage/records.hpp"

namespace qv {

struct AppState;
class ShellPort;

struct DecodedAudioSummary {
  std::uint32_t source_rate = 0;
  std::uint64_t samples_16k = 0;
};

// Decodes `path` and hands the mono 16 kHz samples to `out` piece by piece. Fails with the
// import's texts ("Unsupported or damaged audio file: ...", "The file has no audio track", the
// Opus text, ...). Damaged packets are skipped.
Result<DecodedAudioSummary> decode_audio_file(const std::filesystem::path& path,
                                              const std::function<Status(std::span<const float>)>& out);

// Decodes `path` into a 16 kHz mono 16-bit WAV file at `wav_path`.
Result<DecodedAudioSummary> decode_audio_file_to_wav(const std::filesystem::path& path,
                                                     const std::filesystem::path& wav_path);

// The blocking body of import_audio_file: the processed meeting, or an error text.
Result<Meeting> import_audio_worker(AppState& app, ShellPort& shell, const std::filesystem::path& path);

}  // namespace qv
