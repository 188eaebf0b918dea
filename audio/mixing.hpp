#pragma once
// Track levels and the two-track mix of the processing run.
#include <atomic>
#include <filesystem>
#include <span>
#include <vector>

#include "app/support/result.hpp"

namespace qv {

// The gain that brings the 75th percentile of the track's loud 100 ms windows to -20 dBFS
// (at most 8x), without letting the peak exceed 0.9. Reads the whole file with constant memory.
Result<float> measure_track_gain(const std::filesystem::path& path, const std::atomic<bool>& cancel);

// Sums the two 16 kHz inputs with their gains, ducking the system track toward 0.55 while it is
// a near-inverted copy of the microphone, and soft-clips with tanh. `weight` carries over calls.
std::vector<float> mix_tracks(std::span<const float> microphone, std::span<const float> system,
                              float microphone_gain, float system_gain, float& weight);

}  // namespace qv
