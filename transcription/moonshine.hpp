#pragma once
// The Moonshine encoder-decoder engine: one encoder run, then greedy decoding with a merged
// decoder and a key/value cache. Includes the runtime's headers.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "transcription/engine_error.hpp"
#include "transcription/model_session.hpp"

namespace qv {

inline constexpr std::array<float, 8> MOONSHINE_TOKENS_PER_SECOND = {6, 13, 13, 13, 13, 8, 13, 6};
inline constexpr std::int64_t MOONSHINE_START_TOKEN = 1;
inline constexpr std::int64_t MOONSHINE_END_TOKEN = 2;
inline constexpr std::uint32_t MOONSHINE_MAX_REPEATS = 8;

struct MoonshineModel {
  ModelSession encoder;
  ModelSession decoder;
  std::vector<std::string> encoder_input_names;
  std::vector<std::string> decoder_input_names;
  std::map<std::uint32_t, std::string> vocabulary;
  std::vector<std::uint32_t> special_ids;
  std::uint8_t variant = 7;

  // Token ids beginning with the start token; at most max_length decoder steps.
  std::expected<std::vector<std::int64_t>, EngineError> generate(std::span<const float> samples,
                                                                 std::uint64_t max_length);
  // The token budget for a block of n samples.
  std::uint64_t max_length_for(std::size_t sample_count) const;
  // Text of generated ids: specials and unknown ids skipped, byte pieces "<0xHH>" as bytes.
  std::string detokenize(std::span<const std::int64_t> ids) const;
};

}  // namespace qv
