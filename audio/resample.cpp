#include "audio/resample.hpp"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <list>
#include <numbers>

namespace qv {
namespace {

constexpr int kHalfTaps = 16;
constexpr int kTaps = 33;

std::uint32_t gcd(std::uint32_t a, std::uint32_t b) {
  while (b != 0) {
    std::uint32_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

double cutoff_for(std::uint32_t rate) {
  return 0.47 * std::min(1.0, static_cast<double>(kSpeechRate) / static_cast<double>(rate));
}

double kernel(double d, double fc) {
  double sinc = std::abs(d) < 1e-9 ? 2.0 * fc : std::sin(2.0 * std::numbers::pi * fc * d) / (std::numbers::pi * d);
  double window = std::abs(d / 17.0) <= 1.0 ? 0.5 + 0.5 * std::cos(std::numbers::pi * d / 17.0) : 0.0;
  return sinc * window;
}

void fill_taps(double frac, double fc, double* taps) {
  for (int k = 0; k < kTaps; ++k) taps[k] = kernel(frac - static_cast<double>(k - kHalfTaps), fc);
}

std::shared_ptr<const PolyphaseFilter> build_filter(std::uint32_t rate) {
  auto f = std::make_shared<PolyphaseFilter>();
  std::uint32_t g = gcd(rate, kSpeechRate);
  f->input_rate = rate;
  f->step = rate / g;
  f->phases = kSpeechRate / g;
  f->taps.resize(static_cast<std::size_t>(f->phases) * kTaps);
  f->row_sums.resize(f->phases);
  double fc = cutoff_for(rate);
  for (std::uint32_t k = 0; k < f->phases; ++k) {
    double* row = f->taps.data() + static_cast<std::size_t>(k) * kTaps;
    fill_taps(static_cast<double>(k) / static_cast<double>(f->phases), fc, row);
    double sum = 0.0;
    for (int t = 0; t < kTaps; ++t) sum += row[t];
    f->row_sums[k] = sum;
  }
  return f;
}

thread_local std::list<std::shared_ptr<const PolyphaseFilter>> filter_cache;

// One output from inputs x[first .. first + len) (absolute indices), of which the whole input
// has n samples (n is only used near the end; `n_known` false means "more input follows").
float output_value(const float* x, std::uint64_t first, std::uint64_t available_end, std::uint64_t n,
                   std::int64_t base, const double* taps, double normaliser) {
  (void)available_end;
  double acc = 0.0;
  double divisor;
  if (base >= kHalfTaps && static_cast<std::uint64_t>(base) + 17 <= n) {
    const float* p = x + (static_cast<std::uint64_t>(base - kHalfTaps) - first);
    for (int k = 0; k < kTaps; ++k) acc += static_cast<double>(p[k]) * taps[k];
    divisor = normaliser;
  } else {
    double tap_sum = 0.0;
    for (int k = 0; k < kTaps; ++k) {
      std::int64_t index = base - kHalfTaps + k;
      if (index < 0 || static_cast<std::uint64_t>(index) >= n) continue;
      acc += static_cast<double>(x[static_cast<std::uint64_t>(index) - first]) * taps[k];
      tap_sum += taps[k];
    }
    divisor = tap_sum;
  }
  if (std::abs(divisor) <= 1e-12) return 0.0f;
  return static_cast<float>(acc / divisor);
}

using v4f = float __attribute__((vector_size(16)));
using v4d = double __attribute__((vector_size(32)));
constexpr std::uint64_t kLanes = 16;  // outputs summed side by side: four vectors of four

// Outputs j + L*q (q = 0 .. 15) share one row of taps, and their inputs lie exactly M apart. With
// the inputs laid out in M rows (row r holds inputs r, r + M, r + 2M, ...), the 16 inputs of one
// tap are 16 neighbours in a row, so each tap is four vector multiply-adds. Every output is still
// summed tap by tap, in order, from zero, in double precision: the values are those of one output
// at a time. (The build keeps a multiply and an add separate, so no fused rounding creeps in.)
__attribute__((target_clones("avx2", "default")))
void polyphase_blocks(const float* rows, std::uint64_t row_len, std::uint64_t first_in, std::uint64_t j0,
                      std::uint64_t blocks, const PolyphaseFilter& filter, float* dst) {
  const std::uint64_t step = filter.step, phases = filter.phases;
  const std::uint64_t span = phases * kLanes;
  for (std::uint64_t block = 0; block < blocks; ++block) {
    const std::uint64_t jb = j0 + block * span;
    float* block_out = dst + block * span;
    for (std::uint64_t p = 0; p < phases; ++p) {
      const std::uint64_t w = (jb + p) * step;
      const std::uint64_t phase = w % phases;
      const std::uint64_t idx = w / phases - kHalfTaps - first_in;
      std::uint64_t r = idx % step, c = idx / step;
      const double* taps = filter.taps.data() + phase * kTaps;
      v4d a0 = {}, a1 = {}, a2 = {}, a3 = {};
      for (int k = 0; k < kTaps; ++k) {
        const float* src = rows + r * row_len + c;
        v4f x0, x1, x2, x3;
        std::memcpy(&x0, src, sizeof x0);
        std::memcpy(&x1, src + 4, sizeof x1);
        std::memcpy(&x2, src + 8, sizeof x2);
        std::memcpy(&x3, src + 12, sizeof x3);
        const double t = taps[k];
        const v4d tv = {t, t, t, t};
        a0 = a0 + __builtin_convertvector(x0, v4d) * tv;
        a1 = a1 + __builtin_convertvector(x1, v4d) * tv;
        a2 = a2 + __builtin_convertvector(x2, v4d) * tv;
        a3 = a3 + __builtin_convertvector(x3, v4d) * tv;
        if (++r == step) {
          r = 0;
          ++c;
        }
      }
      const double norm = filter.row_sums[phase];
      double acc[kLanes];
      std::memcpy(acc, &a0, sizeof a0);
      std::memcpy(acc + 4, &a1, sizeof a1);
      std::memcpy(acc + 8, &a2, sizeof a2);
      std::memcpy(acc + 12, &a3, sizeof a3);
      const bool zero = std::abs(norm) <= 1e-12;
      for (std::uint64_t q = 0; q < kLanes; ++q) block_out[p + phases * q] = zero ? 0.0f : static_cast<float>(acc[q] / norm);
    }
  }
}

}  // namespace

std::shared_ptr<const PolyphaseFilter> cached_polyphase_filter(std::uint32_t input_rate) {
  for (auto it = filter_cache.begin(); it != filter_cache.end(); ++it) {
    if ((*it)->input_rate == input_rate && (*it)->output_rate == kSpeechRate) {
      auto found = *it;
      filter_cache.erase(it);
      filter_cache.push_front(found);
      return found;
    }
  }
  auto built = build_filter(input_rate);
  if (filter_cache.size() >= 4) filter_cache.pop_back();
  filter_cache.push_front(built);
  return built;
}

std::vector<std::uint32_t> filter_cache_rates() {
  std::vector<std::uint32_t> rates;
  for (const auto& f : filter_cache) rates.push_back(f->input_rate);
  return rates;
}

StreamingResampler::StreamingResampler(std::uint32_t input_rate)
    : rate_(input_rate),
      ratio_(static_cast<double>(input_rate) / static_cast<double>(kSpeechRate)),
      passthrough_(input_rate == kSpeechRate) {
  if (!passthrough_ && rate_ != 0 && gcd(rate_, kSpeechRate) >= 16) filter_ = cached_polyphase_filter(rate_);
}

void StreamingResampler::push(std::span<const float> samples, std::vector<float>& out) {
  if (rate_ == 0) return;
  if (passthrough_) {
    out.insert(out.end(), samples.begin(), samples.end());
    return;
  }
  // Drop inputs no later output can reach.
  std::uint64_t keep_from = buffer_start_;
  {
    double pos = filter_ ? static_cast<double>(next_output_ * filter_->step / filter_->phases)
                         : std::floor(static_cast<double>(next_output_) * ratio_);
    std::uint64_t base = static_cast<std::uint64_t>(pos);
    keep_from = base > kHalfTaps ? base - kHalfTaps : 0;
  }
  if (keep_from > buffer_start_ && keep_from - buffer_start_ >= buffer_.size() / 2 && keep_from - buffer_start_ > 4096) {
    std::uint64_t drop = std::min<std::uint64_t>(keep_from - buffer_start_, buffer_.size());
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(drop));
    buffer_start_ += drop;
  }
  buffer_.insert(buffer_.end(), samples.begin(), samples.end());
  received_ += samples.size();
  emit(buffer_.data(), buffer_start_, received_, false, out);
}

void StreamingResampler::finish(std::vector<float>& out) {
  if (rate_ == 0 || passthrough_) return;
  emit(buffer_.data(), buffer_start_, received_, true, out);
}

void StreamingResampler::emit(const float* data, std::uint64_t data_start, std::uint64_t total_known, bool at_end,
                              std::vector<float>& out) {
  if (total_known == 0) return;
  const auto length = static_cast<std::uint64_t>(std::floor(static_cast<double>(total_known) / ratio_));
  double direct_taps[kTaps];
  for (;;) {
    if (filter_) {
      emit_wide_blocks(data, data_start, total_known, length, out);
      emit_full_batches(data, data_start, total_known, length, out);
    }
    const std::uint64_t j = next_output_;
    if (j >= length) break;
    std::int64_t base;
    const double* taps;
    double normaliser;
    if (filter_) {
      std::uint64_t w = j * static_cast<std::uint64_t>(filter_->step);
      std::uint64_t phase = w % filter_->phases;
      base = static_cast<std::int64_t>(w / filter_->phases);
      taps = filter_->taps.data() + phase * kTaps;
      normaliser = filter_->row_sums[phase];
    } else {
      double pos = static_cast<double>(j) * ratio_;
      double whole = std::floor(pos);
      base = static_cast<std::int64_t>(whole);
      fill_taps(pos - whole, cutoff_for(rate_), direct_taps);
      normaliser = 0.0;
      for (int k = 0; k < kTaps; ++k) normaliser += direct_taps[k];
      taps = direct_taps;
    }
    // Without the end of the input, an output waits until all its inputs have arrived.
    if (!at_end && static_cast<std::uint64_t>(base) + kHalfTaps >= total_known) break;
    // Until the end is known, "n" is any length past the last input this output reads, which
    // makes the full-window test depend only on the start edge.
    std::uint64_t n = at_end ? total_known : std::max<std::uint64_t>(total_known, static_cast<std::uint64_t>(base) + 17);
    out.push_back(output_value(data, data_start, 0, n, base, taps, normaliser));
    next_output_ = j + 1;
  }
}

// Whole blocks of L * 16 outputs that all have their full 33-input window, through
// polyphase_blocks; the edges and the rest are left to the paths below.
void StreamingResampler::emit_wide_blocks(const float* data, std::uint64_t data_start, std::uint64_t total_known,
                                          std::uint64_t length, std::vector<float>& out) {
  const std::uint64_t step = filter_->step, phases = filter_->phases;
  const std::uint64_t span = phases * kLanes;
  const std::uint64_t j0 = next_output_;
  if (j0 * step / phases < kHalfTaps || total_known < 17) return;
  // Output j has its whole window while floor(j * M / L) + 17 <= inputs known.
  const std::uint64_t full_end = std::min(length, ((total_known - 16) * phases + step - 1) / step);
  if (full_end <= j0) return;
  const std::uint64_t blocks = (full_end - j0) / span;
  if (blocks == 0) return;
  const std::uint64_t j_end = j0 + blocks * span;
  // A few thousand outputs at a time, so that their inputs, laid out in rows, stay in the cache.
  const std::uint64_t per_tile = std::max<std::uint64_t>(1, 4096 / span);
  const std::size_t old = out.size();
  out.resize(old + static_cast<std::size_t>(blocks * span));
  for (std::uint64_t done = 0; done < blocks; done += per_tile) {
    const std::uint64_t tile_blocks = std::min(per_tile, blocks - done);
    const std::uint64_t tj = j0 + done * span;
    const std::uint64_t tile_end = tj + tile_blocks * span;
    const std::uint64_t first_in = tj * step / phases - kHalfTaps;
    const std::uint64_t count = (tile_end - 1) * step / phases + kHalfTaps + 1 - first_in;
    std::uint64_t row_len = (count - 1) / step + 1;
    row_len = (row_len + 15) / 16 * 16 + 16;  // rows a little apart, so they do not share cache sets
    if (wide_rows_.size() < row_len * step) wide_rows_.resize(static_cast<std::size_t>(row_len * step));
    const float* src = data + (first_in - data_start);
    float* rows = wide_rows_.data();
    for (std::uint64_t c = 0, at = 0; at < count; ++c) {
      for (std::uint64_t r = 0; r < step && at < count; ++r, ++at) rows[r * row_len + c] = src[at];
    }
    polyphase_blocks(rows, row_len, first_in, tj, tile_blocks, *filter_,
                     out.data() + old + static_cast<std::size_t>(done * span));
  }
  next_output_ = j_end;
}

// Four outputs at a time where every one of them has its whole 33-input window: each output is
// still summed tap by tap in order (so the values are the same as one at a time), but the four
// independent sums overlap in the processor.
void StreamingResampler::emit_full_batches(const float* data, std::uint64_t data_start, std::uint64_t total_known,
                                           std::uint64_t length, std::vector<float>& out) {
  const std::uint64_t step = filter_->step, phases = filter_->phases;
  for (;;) {
    const std::uint64_t j = next_output_;
    if (j + 4 > length) return;
    std::uint64_t first_base = j * step / phases;
    std::uint64_t last_base = (j + 3) * step / phases;
    // The edges are handled one output at a time.
    if (first_base < kHalfTaps || last_base + 17 > total_known) return;
    const float* p[4];
    const double* t[4];
    double norm[4];
    for (int q = 0; q < 4; ++q) {
      std::uint64_t w = (j + q) * step;
      std::uint64_t phase = w % phases;
      p[q] = data + (w / phases - kHalfTaps - data_start);
      t[q] = filter_->taps.data() + phase * kTaps;
      norm[q] = filter_->row_sums[phase];
    }
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    for (int k = 0; k < kTaps; ++k) {
      a0 += static_cast<double>(p[0][k]) * t[0][k];
      a1 += static_cast<double>(p[1][k]) * t[1][k];
      a2 += static_cast<double>(p[2][k]) * t[2][k];
      a3 += static_cast<double>(p[3][k]) * t[3][k];
    }
    const double acc[4] = {a0, a1, a2, a3};
    for (int q = 0; q < 4; ++q) out.push_back(std::abs(norm[q]) <= 1e-12 ? 0.0f : static_cast<float>(acc[q] / norm[q]));
    next_output_ = j + 4;
  }
}

std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t input_rate) {
  std::vector<float> out;
  resample_to_16k(samples, input_rate, out);
  return out;
}

void resample_to_16k(std::span<const float> samples, std::uint32_t input_rate, std::vector<float>& out) {
  out.clear();
  if (input_rate == kSpeechRate) {
    out.assign(samples.begin(), samples.end());
    return;
  }
  if (samples.empty() || input_rate == 0) return;
  out.reserve(static_cast<std::size_t>(static_cast<double>(samples.size()) * kSpeechRate / input_rate) + 1);
  // The whole input is known: the same outputs as the streaming form, without copying the input.
  StreamingResampler resampler(input_rate);
  resampler.emit(samples.data(), 0, samples.size(), true, out);
}

}  // namespace qv
