#pragma once
// Track levels and the two-track mix of the processing run.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "app/support/result.hpp"

namespace qv {

class WavReader;

// The gain that brings the 75th percentile of the track's loud 100 ms windows to -20 dBFS
// (at most 8x), without letting the peak exceed 0.9. Reads the whole file with constant memory,
// in runs of at least `windows_per_part` 100 ms windows side by side on pool threads.
Result<float> measure_track_gain(const std::filesystem::path& path, const std::atomic<bool>& cancel,
                                 std::uint64_t windows_per_part = 3000);

// Sums the two 16 kHz inputs with their gains, ducking the system track toward 0.55 while it is
// a near-inverted copy of the microphone, and soft-clips with tanh. `weight` carries over calls.
std::vector<float> mix_tracks(std::span<const float> microphone, std::span<const float> system,
                              float microphone_gain, float system_gain, float& weight);

struct TrackGains {
  float microphone = 1.0f;
  float system = 1.0f;
};

// Both tracks' gains, measured side by side (the system track on a pool thread). A failure of
// the microphone track is reported before one of the system track.
Result<TrackGains> measure_track_gains(const std::filesystem::path& microphone, const std::filesystem::path& system,
                                       const std::atomic<bool>& cancel);

// The two-track mix: reads both tracks 20 seconds at a time (each track's own rate times 20),
// resamples each piece to 16 kHz, mixes the pair with mix_tracks (the weight carried from piece
// to piece from 1.0) and hands every mixed piece, as 16-bit samples, to `piece_done`, until both
// tracks are exhausted. The two tracks are read and resampled on pool threads, one piece ahead
// of the mixing. A read failure of the microphone track is reported before one of the system
// track; a failure returned by `piece_done` ends the mix with that failure.
Status mix_track_pieces(WavReader& microphone, WavReader& system, TrackGains gains,
                        const std::function<Status(std::span<const std::int16_t>)>& piece_done);

}  // namespace qv
