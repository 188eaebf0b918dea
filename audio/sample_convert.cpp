/*
 * Turns captured integer samples into floats, folds interleaved frames into one channel, measures
 * loudness and makes text from a path. The functions share no state and leave their input
 * untouched.
 */
#include "audio/sample_convert.hpp"

#include <algorithm>
#include <cmath>

#include "app/support/text.hpp"

namespace qv {

std::vector<float> i16_to_float(std::span<const std::int16_t> samples) {
  std::vector<float> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i]) / 32767.0f;
  return out;
}

std::vector<float> u16_to_float(std::span<const std::uint16_t> samples) {
  std::vector<float> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    out[i] = (static_cast<float>(samples[i]) - 32768.0f) / 32768.0f;
  }
  return out;
}

std::vector<float> downmix_to_mono(std::span<const float> samples, std::uint16_t channels) {
  if (channels <= 1) return std::vector<float>(samples.begin(), samples.end());
  std::vector<float> out;
  // Rounds up so a short last group has room too: 5 samples in 2 channels reserve (5 + 1) / 2 = 3.
  out.reserve((samples.size() + channels - 1) / channels);
  for (std::size_t i = 0; i < samples.size(); i += channels) {
    std::size_t count = std::min<std::size_t>(channels, samples.size() - i);
    float sum = 0.0f;
    for (std::size_t k = 0; k < count; ++k) sum += samples[i + k];
    out.push_back(sum / static_cast<float>(count));
  }
  return out;
}

float block_level(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  float sum = 0.0f;
  for (float x : samples) sum += x * x;
  float level = std::sqrt(sum / static_cast<float>(samples.size()));
  // Full-scale negative 16-bit input averages slightly above 1 (32768 / 32767), so the cap keeps
  // the level within 0 to 1.
  return std::min(level, 1.0f);
}

std::string path_to_string(const std::filesystem::path& path) { return text::utf8_lossy(path.native()); }

}  // namespace qv
