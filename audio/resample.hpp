#pragma once
// Conversion of mono samples at any integer rate to 16,000 Hz with a 33-tap Hann-windowed sinc.
// Rates sharing at least 16 with 16,000 use a cached polyphase table (four rates per thread);
// others compute their taps per output sample.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qv {

inline constexpr std::uint32_t kSpeechRate = 16000;

struct PolyphaseFilter {
  std::uint32_t input_rate = 0;
  std::uint32_t output_rate = kSpeechRate;
  std::uint32_t step = 0;    // M = input rate / g
  std::uint32_t phases = 0;  // L = 16,000 / g
  std::vector<double> taps;  // L rows of 33
  std::vector<double> row_sums;
};

// The whole input at once: output length floor(n / (rate / 16,000)).
std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t input_rate);
// The same into `out` (its contents replaced, its memory reused).
void resample_to_16k(std::span<const float> samples, std::uint32_t input_rate, std::vector<float>& out);

// The filter for `input_rate` from this thread's cache of four, most recently used first.
std::shared_ptr<const PolyphaseFilter> cached_polyphase_filter(std::uint32_t input_rate);
// Input rates held by this thread's cache, most recently used first.
std::vector<std::uint32_t> filter_cache_rates();

// The same conversion fed piece by piece, for inputs too long to hold in memory. The output of
// push()... finish() equals resample_to_16k of the concatenated input, sample for sample.
class StreamingResampler {
 public:
  explicit StreamingResampler(std::uint32_t input_rate);
  // Appends input; returns the outputs that no longer depend on input still to come.
  void push(std::span<const float> samples, std::vector<float>& out);
  // The end of the input: the remaining outputs, edge-normalised.
  void finish(std::vector<float>& out);

 private:
  friend void resample_to_16k(std::span<const float> samples, std::uint32_t input_rate, std::vector<float>& out);
// The same into `out` (its contents replaced, its memory reused).
void resample_to_16k(std::span<const float> samples, std::uint32_t input_rate, std::vector<float>& out);
  void emit_wide_blocks(const float* data, std::uint64_t data_start, std::uint64_t total_known, std::uint64_t length,
                        std::vector<float>& out);
  void emit_full_batches(const float* data, std::uint64_t data_start, std::uint64_t total_known,
                         std::uint64_t length, std::vector<float>& out);
  void emit(const float* data, std::uint64_t data_start, std::uint64_t total_known, bool at_end,
            std::vector<float>& out);

  std::uint32_t rate_;
  double ratio_;
  bool passthrough_;
  std::shared_ptr<const PolyphaseFilter> filter_;
  std::vector<float> buffer_;      // inputs from index buffer_start_
  std::vector<float> wide_rows_;   // scratch of emit_wide_blocks
  std::uint64_t buffer_start_ = 0; // absolute index of buffer_[0]
  std::uint64_t received_ = 0;
  std::uint64_t next_output_ = 0;
};

}  // namespace qv
