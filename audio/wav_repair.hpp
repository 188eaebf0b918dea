#pragma once
// Repair of a track file whose header sizes were never finished because the process stopped
// during a recording, and the track length crash recovery reads from a header.
#include <filesystem>

#include "app/support/result.hpp"

namespace qv {

// Makes the RIFF and data size fields of a canonical 44-byte-header track agree with the file's
// real length (whole frames only; the samples are never touched), or, when the file is missing
// or empty, writes an empty mono 16-bit 48,000 Hz track in its place.
Status repair_interrupted_wav(const std::filesystem::path& path);

// Declared whole frames divided by the sample rate; 0 when the file cannot be opened, its header
// does not parse or the channel count or sample rate is 0.
double wav_duration_seconds(const std::filesystem::path& path);

}  // namespace qv
