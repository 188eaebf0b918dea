#pragma once
// Parakeet TDT: preprocessor, encoder and a greedy token-and-duration decoder over the
// decoder-joint network. Includes the runtime's headers.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transcription/engine_error.hpp"
#include "transcription/memory_check.hpp"
#include "transcription/model_session.hpp"

namespace qv {

inline constexpr std::size_t PARAKEET_LEADING_PAD_SAMPLES = 4000;
inline constexpr std::size_t TDT_DURATION_COUNT = 5;
inline constexpr std::size_t MAX_SYMBOLS_PER_FRAME = 10;

// What one call did, for measurements.
struct ParakeetRunStats {
  std::size_t decoder_steps = 0;
  std::size_t frames = 0;
};

struct ParakeetModel {
  ModelSession encoder;
  ModelSession decoder_joint;
  ModelSession preprocessor;
  std::vector<std::string> pieces;
  std::size_t vocab_size = 0;
  std::int32_t blank_id = 0;

  // One block of 16 kHz mono samples to text. The run options are shared with the memory
  // watchdog; the stop reason is tested before every decoding step.
  std::expected<std::string, EngineError> transcribe(std::span<const float> samples, const Ort::RunOptions& options,
                                                     const MemoryStopReason& stop_reason,
                                                     ParakeetRunStats* stats = nullptr);
};

// The greedy TDT choice for one step's logits (V token scores then 5 duration scores): the
// highest token and the highest duration, ties to the lowest index.
struct TdtChoice {
  std::int32_t token = 0;
  std::int32_t duration = 0;
};
TdtChoice choose_token_and_duration(std::span<const float> logits, std::size_t vocab_size);

// Spacing of decoded text: white space at the very start and white space not followed by a word
// character are removed; white space followed by a word character becomes one blank.
std::string clean_whitespace(std::string_view text);

}  // namespace qv
