#include "audio/mixing.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <thread>

#include "app/support/pools.hpp"
#include "audio/resample.hpp"
#include "audio/wav_file.hpp"

namespace qv {

namespace {

// Sums of squares of whole windows, each in sample order from zero, eight windows side by side
// (independent sums, so the processor overlaps them; every sum is the same as alone).
void window_sums(const float* x, std::size_t window, std::size_t count, double* sums) {
  std::size_t w = 0;
  for (; w + 8 <= count; w += 8) {
    const float* p = x + w * window;
    double a[8] = {};
    for (std::size_t i = 0; i < window; ++i) {
      for (int q = 0; q < 8; ++q) {
        const double v = p[static_cast<std::size_t>(q) * window + i];
        a[q] += v * v;
      }
    }
    for (int q = 0; q < 8; ++q) sums[w + static_cast<std::size_t>(q)] = a[q];
  }
  for (; w < count; ++w) {
    const float* p = x + w * window;
    double a = 0.0;
    for (std::size_t i = 0; i < window; ++i) a += static_cast<double>(p[i]) * static_cast<double>(p[i]);
    sums[w] = a;
  }
}

// What the level analysis keeps of a run of windows. Counts and a maximum: the tallies of
// consecutive runs add up to the tally of the whole track, in any order.
struct LevelTally {
  std::array<std::uint64_t, 121> bins{};
  std::uint64_t loud = 0;
  int peak_magnitude = 0;  // the largest |sample|; the peak is that divided by 32767

  void add(const LevelTally& other) {
    for (std::size_t b = 0; b < bins.size(); ++b) bins[b] += other.bins[b];
    loud += other.loud;
    peak_magnitude = std::max(peak_magnitude, other.peak_magnitude);
  }
};

const std::string kCancelled = "Meeting processing was cancelled";

// Tallies `count` windows from window `first` on (to the end of the data when `to_end`, where a
// final incomplete window counts for the peak only).
Status tally_levels(WavReader& reader, std::size_t window, std::uint64_t first, std::uint64_t count, bool to_end,
                    const std::atomic<bool>& cancel, LevelTally& tally) {
  if (first > 0) {
    if (auto moved = reader.seek_to_sample(first * window); !moved) {
      return fail("Failed to decode track levels: " + moved.error());
    }
  }
  const double threshold = static_cast<double>(0.003f);
  // Whole windows at a time, so that every window starts at the front of a block.
  const std::size_t per_block = std::max<std::size_t>(1, 65536 / window);
  std::vector<std::int16_t> pcm(per_block * window);
  std::vector<float> x(pcm.size());
  std::vector<double> sums(per_block);
  std::uint64_t left = to_end ? UINT64_MAX : count * window;  // samples still to read
  while (left > 0) {
    // The first window of the block starts here; the others are checked below as they come.
    if (cancel.load()) return fail(kCancelled);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(pcm.size(), left));
    auto got = reader.read_samples(pcm.data(), want);
    if (!got) {
      if (cancel.load()) return fail(kCancelled);
      return fail("Failed to decode track levels: " + got.error());
    }
    if (*got == 0) break;
    left -= *got;
    for (std::size_t i = 0; i < *got; ++i) {
      int v = pcm[i];
      tally.peak_magnitude = std::max(tally.peak_magnitude, v < 0 ? -v : v);
    }
    pcm16_to_float(pcm.data(), *got, x.data());
    const std::size_t whole = *got / window;
    window_sums(x.data(), window, whole, sums.data());
    for (std::size_t w = 0; w < whole; ++w) {
      if (w > 0 && cancel.load()) return fail(kCancelled);
      double rms = std::sqrt(sums[w] / static_cast<double>(window));
      if (rms >= threshold) {
        float db = 20.0f * std::log10(static_cast<float>(rms)) + 60.0f;
        float bin = std::round(2.0f * db);
        int index = static_cast<int>(std::clamp(bin, 0.0f, 120.0f));
        ++tally.bins[static_cast<std::size_t>(index)];
        ++tally.loud;
      }
    }
    if (*got < want) break;
  }
  return ok();
}

float gain_from_tally(const LevelTally& tally) {
  const float peak = static_cast<float>(tally.peak_magnitude) / 32767.0f;
  if (tally.loud < 3) return 1.0f;
  std::uint64_t k = (3 * tally.loud + 3) / 4;
  std::uint64_t total = 0;
  std::size_t b = 0;
  for (; b < tally.bins.size(); ++b) {
    total += tally.bins[b];
    if (total >= k) break;
  }
  float db = static_cast<float>(b) * 0.5f - 60.0f;
  float level = std::pow(10.0f, db / 20.0f);
  float gain = std::min(0.1f / level, 8.0f);
  if (peak > 0.0f) gain = std::min(0.9f / peak, gain);
  return gain;
}

}  // namespace

Result<float> measure_track_gain(const std::filesystem::path& path, const std::atomic<bool>& cancel,
                                 std::uint64_t windows_per_part) {
  auto reader = WavReader::open(path);
  if (!reader) return fail("Failed to read track levels: " + reader.error());
  const std::size_t window = reader->sample_rate() / 10 >= 2 ? reader->sample_rate() / 10 : 1;
  // The track is cut into runs of whole windows, each tallied by its own reader on a pool thread
  // (the first on this one), and the tallies are added up: every window is summed exactly as in
  // one pass from the front, so the gain is the same.
  const std::uint64_t windows = reader->sample_count() / window;
  const std::uint64_t per_part = std::max<std::uint64_t>(1, windows_per_part);
  const std::uint64_t parts = std::clamp<std::uint64_t>(windows / per_part, 1, std::max(1u, std::thread::hardware_concurrency()));
  const std::uint64_t step = windows / parts;
  std::vector<LevelTally> tallies(parts);
  std::vector<Status> results(parts, ok());
  std::vector<std::unique_ptr<PoolTask>> tasks;
  for (std::uint64_t p = 1; p < parts; ++p) {
    tasks.push_back(std::make_unique<PoolTask>(task_pool(), [&, p] {
      auto own = WavReader::open(path);
      if (!own) {
        results[p] = fail("Failed to read track levels: " + own.error());
        return;
      }
      results[p] = tally_levels(*own, window, p * step, step, p + 1 == parts, cancel, tallies[p]);
    }));
  }
  results[0] = tally_levels(*reader, window, 0, step, parts == 1, cancel, tallies[0]);
  for (auto& task : tasks) task->wait();
  LevelTally whole;
  for (std::uint64_t p = 0; p < parts; ++p) {
    // The earliest failure is the one a single pass from the front would have met.
    if (!results[p]) return std::unexpected(results[p].error());
    whole.add(tallies[p]);
  }
  return gain_from_tally(whole);
}

std::vector<float> mix_tracks(std::span<const float> microphone, std::span<const float> system,
                              float microphone_gain, float system_gain, float& weight) {
  constexpr std::size_t kBlock = 1600;
  constexpr float kStep = 0.00028125f;
  const std::size_t n = std::max(microphone.size(), system.size());
  const std::size_t overlap = std::min(microphone.size(), system.size());
  std::vector<float> out(n);
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  // The ducking test of every block first. Blocks that overlap completely are summed four at a
  // time: each block's three sums still run in index order from zero.
  std::vector<float> targets(blocks, 1.0f);
  auto decide = [&](std::size_t b, double c, double em, double es) {
    if (c < -0.9 * std::sqrt(em * es)) targets[b] = 0.55f;
  };
  std::size_t b = 0;
  for (; b + 4 <= blocks && (b + 4) * kBlock <= overlap; b += 4) {
    double c[4] = {}, em[4] = {}, es[4] = {};
    const float* m = microphone.data() + b * kBlock;
    const float* s = system.data() + b * kBlock;
    for (std::size_t i = 0; i < kBlock; ++i) {
      for (std::size_t q = 0; q < 4; ++q) {
        const double mv = m[q * kBlock + i], sv = s[q * kBlock + i];
        c[q] += mv * sv;
        em[q] += mv * mv;
        es[q] += sv * sv;
      }
    }
    for (std::size_t q = 0; q < 4; ++q) decide(b + q, c[q], em[q], es[q]);
  }
  for (; b < blocks; ++b) {
    const std::size_t start = b * kBlock;
    const std::size_t both_end = std::min(std::min(n, start + kBlock), overlap);
    if (start >= both_end) continue;  // no overlapping samples: target 1.0
    double c = 0.0, em = 0.0, es = 0.0;
    for (std::size_t i = start; i < both_end; ++i) {
      double m = microphone[i], s = system[i];
      c += m * s;
      em += m * m;
      es += s * s;
    }
    decide(b, c, em, es);
  }
  for (b = 0; b < blocks; ++b) {
    const std::size_t start = b * kBlock;
    const std::size_t end = std::min(n, start + kBlock);
    const float target = targets[b];
    if (weight == target && end <= overlap) {
      // The weight stays where it is for the whole block (each step adds zero).
      const float w = weight;
      for (std::size_t j = start; j < end; ++j) out[j] = std::tanh(system[j] * system_gain * w + microphone[j] * microphone_gain);
      continue;
    }
    for (std::size_t j = start; j < end; ++j) {
      weight += std::clamp(target - weight, -kStep, kStep);
      float m = j < microphone.size() ? microphone[j] : 0.0f;
      float s = j < system.size() ? system[j] : 0.0f;
      out[j] = std::tanh(s * system_gain * weight + m * microphone_gain);
    }
  }
  return out;
}

Result<TrackGains> measure_track_gains(const std::filesystem::path& microphone, const std::filesystem::path& system,
                                       const std::atomic<bool>& cancel) {
  Result<float> system_gain = 1.0f;
  PoolTask system_task(task_pool(), [&] { system_gain = measure_track_gain(system, cancel); });
  Result<float> microphone_gain = measure_track_gain(microphone, cancel);
  system_task.wait();
  if (!microphone_gain) return std::unexpected(microphone_gain.error());
  if (!system_gain) return std::unexpected(system_gain.error());
  return TrackGains{*microphone_gain, *system_gain};
}

namespace {

constexpr std::uint32_t kPieceSeconds = 20;

struct TrackPiece {
  Status status;
  std::vector<float> samples;  // at the track's rate
  std::vector<float> speech;   // at 16 kHz
};

void load_piece(WavReader& reader, TrackPiece& piece) {
  piece.status = read_track_chunk_into(reader, static_cast<std::size_t>(reader.sample_rate()) * kPieceSeconds, piece.samples);
  if (!piece.status) return;
  resample_to_16k(piece.samples, reader.sample_rate(), piece.speech);
}

}  // namespace

Status mix_track_pieces(WavReader& microphone, WavReader& system, TrackGains gains,
                        const std::function<Status(std::span<const std::int16_t>)>& piece_done) {
  TrackPiece mic[2], sys[2];
  int current = 0;
  {
    PoolTask m(task_pool(), [&] { load_piece(microphone, mic[0]); });
    PoolTask s(task_pool(), [&] { load_piece(system, sys[0]); });
  }
  float weight = 1.0f;
  std::vector<std::int16_t> pcm;
  for (;;) {
    TrackPiece& m = mic[current];
    TrackPiece& s = sys[current];
    if (!m.status) return m.status;
    if (!s.status) return s.status;
    if (m.samples.empty() && s.samples.empty()) return ok();
    const int next = 1 - current;
    // The next pieces are read and resampled while this one is mixed and handed on.
    PoolTask read_mic(task_pool(), [&] { load_piece(microphone, mic[next]); });
    PoolTask read_sys(task_pool(), [&] { load_piece(system, sys[next]); });
    std::vector<float> mixed = mix_tracks(m.speech, s.speech, gains.microphone, gains.system, weight);
    pcm.resize(mixed.size());
    floats_to_pcm16(mixed.data(), mixed.size(), pcm.data());
    Status handed = piece_done(pcm);
    read_mic.wait();
    read_sys.wait();
    if (!handed) return handed;
    current = next;
  }
}

}  // namespace qv
