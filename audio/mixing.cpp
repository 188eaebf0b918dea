#include "audio/mixing.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "audio/wav_file.hpp"

namespace qv {

Result<float> measure_track_gain(const std::filesystem::path& path, const std::atomic<bool>& cancel) {
  auto reader = WavReader::open(path);
  if (!reader) return fail("Failed to read track levels: " + reader.error());
  const std::uint32_t rate = reader->sample_rate();
  const std::uint64_t window = rate / 10 >= 2 ? rate / 10 : 1;
  std::array<std::uint64_t, 121> bins{};
  std::uint64_t loud = 0;
  float peak = 0.0f;
  std::uint64_t counter = 0;
  double sum = 0.0;
  const double threshold = static_cast<double>(0.003f);
  std::int16_t block[4096];
  std::size_t have = 0, at = 0;
  for (;;) {
    if (counter == 0 && cancel.load()) return fail(std::string("Meeting processing was cancelled"));
    if (at == have) {
      auto got = reader->read_samples(block, 4096);
      if (!got) return fail("Failed to decode track levels: " + got.error());
      if (*got == 0) break;
      have = *got;
      at = 0;
    }
    float x = static_cast<float>(block[at++]) / 32767.0f;
    sum += static_cast<double>(x) * static_cast<double>(x);
    ++counter;
    if (counter == window) {
      double rms = std::sqrt(sum / static_cast<double>(window));
      counter = 0;
      sum = 0.0;
      if (rms >= threshold) {
        float db = 20.0f * std::log10(static_cast<float>(rms)) + 60.0f;
        float bin = std::round(2.0f * db);
        int index = static_cast<int>(std::clamp(bin, 0.0f, 120.0f));
        ++bins[static_cast<std::size_t>(index)];
        ++loud;
      }
    }
    peak = std::max(peak, std::abs(x));
  }
  if (loud < 3) return 1.0f;
  std::uint64_t k = (3 * loud + 3) / 4;
  std::uint64_t total = 0;
  std::size_t b = 0;
  for (; b < bins.size(); ++b) {
    total += bins[b];
    if (total >= k) break;
  }
  float db = static_cast<float>(b) * 0.5f - 60.0f;
  float level = std::pow(10.0f, db / 20.0f);
  float gain = std::min(0.1f / level, 8.0f);
  if (peak > 0.0f) gain = std::min(0.9f / peak, gain);
  return gain;
}

std::vector<float> mix_tracks(std::span<const float> microphone, std::span<const float> system,
                              float microphone_gain, float system_gain, float& weight) {
  constexpr std::size_t kBlock = 1600;
  constexpr float kStep = 0.00028125f;
  const std::size_t n = std::max(microphone.size(), system.size());
  const std::size_t overlap = std::min(microphone.size(), system.size());
  std::vector<float> out(n);
  for (std::size_t start = 0; start < n; start += kBlock) {
    const std::size_t end = std::min(n, start + kBlock);
    double c = 0.0, em = 0.0, es = 0.0;
    const std::size_t both_end = std::min(end, overlap);
    for (std::size_t i = start; i < both_end; ++i) {
      double m = microphone[i], s = system[i];
      c += m * s;
      em += m * m;
      es += s * s;
    }
    float target = 1.0f;
    if (start < both_end && c < -0.9 * std::sqrt(em * es)) target = 0.55f;
    for (std::size_t j = start; j < end; ++j) {
      weight += std::clamp(target - weight, -kStep, kStep);
      float m = j < microphone.size() ? microphone[j] : 0.0f;
      float s = j < system.size() ? system[j] : 0.0f;
      out[j] = std::tanh(s * system_gain * weight + m * microphone_gain);
    }
  }
  return out;
}

}  // namespace qv
