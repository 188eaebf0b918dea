#pragma once
// Repair of a track file whose header sizes were never finished because the process stopped
// during a recording, and the header probe crash recovery uses for a track's length.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "app/support/result.hpp"

namespace qv {

// Makes the RIFF and data size fields of a canonical 44-byte-header track agree with the file's
// real length (whole frames only; the samples are never touched), or, when the file is missing
// or empty, writes an empty mono 16-bit 48,000 Hz track in its place.
Status repair_interrupted_wav(const std::filesystem::path& path);

struct WavHeaderInfo {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint64_t data_bytes = 0;  // as declared by the data chunk
  std::uint64_t data_offset = 0;
};

// Parses a WAV file's header (RIFF/WAVE, its "fmt " chunk and the start of its "data" chunk).
// None when the file cannot be opened or the header does not parse.
std::optional<WavHeaderInfo> read_wav_header(const std::filesystem::path& path);

// Declared whole frames divided by the sample rate; 0 when the file cannot be opened, its header
// does not parse or the channel count or sample rate is 0.
double wav_duration_seconds(const std::filesystem::path& path);

}  // namespace qv
