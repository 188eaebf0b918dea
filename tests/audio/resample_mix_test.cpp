/*
 * Checks the step from recorded tracks to a 16 kHz mix: resampling, level measurement and the
 * mixing that lowers the system track when it mirrors the microphone. The reference functions
 * spell each algorithm out one sample at a time, and the tests hold the library's results against
 * them, exactly or within a small tolerance. Synthetic signals feed the tests, either straight
 * from memory or through 16-bit WAV files in a temporary folder. The last test joins the stages:
 * gains measured from two files drive a mix in 20-second pieces, with the ducking weight carried
 * from one piece to the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <numbers>

#include "audio/mixing.hpp"
#include "audio/resample.hpp"
#include "audio/wav_file.hpp"
#include "tests/support/test_support.hpp"

namespace qv {
namespace {

std::vector<float> sine(std::size_t n, double freq, double rate, float amplitude = 0.5f) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * freq * i / rate));
  return out;
}

TEST(Resample, LengthsAndTrivialInputs) {
  // Output length is the input length divided by rate / 16000, rounded down. 960,000 samples at 48
  // kHz give 320,000, while a single sample gives floor(1 / 3) = 0, hence the empty result below.
  EXPECT_EQ(resample_to_16k(std::vector<float>(960000, 0.1f), 48000).size(), 320000u);
  EXPECT_TRUE(resample_to_16k(std::vector<float>{0.5f}, 48000).empty());
  EXPECT_TRUE(resample_to_16k({}, 44100).empty());
  // A rate of zero yields an empty result instead of a division by zero.
  EXPECT_TRUE(resample_to_16k(std::vector<float>(100, 1.0f), 0).empty());
  std::vector<float> same = {0.1f, 0.2f};
  EXPECT_EQ(resample_to_16k(same, 16000), same);
  EXPECT_EQ(resample_to_16k(std::vector<float>(441, 0.0f), 44100).size(), 160u);
  EXPECT_EQ(resample_to_16k(std::vector<float>(8000, 0.0f), 8000).size(), 16000u);
}

TEST(Resample, ConstantSignalStaysConstantAtBothEnds) {
  for (std::uint32_t rate : {8000u, 11025u, 22050u, 44100u, 48000u, 96000u, 44099u}) {
    // A fifth of a second of ones. Near both ends part of the filter lies outside the input, so
    // the outputs there stay at 1 only if the sum is divided by the taps actually used.
    auto out = resample_to_16k(std::vector<float>(rate / 5, 1.0f), rate);
    ASSERT_FALSE(out.empty()) << rate;
    for (float y : out) ASSERT_NEAR(y, 1.0f, 1e-6) << rate;
  }
}

TEST(Resample, PassesSpeechBandAndRejectsAboveNyquist) {
  // Leaves out 100 samples at each end, where the filter window is cut off. The input must hold
  // more than 200 samples, because the unsigned size() - 200 would otherwise wrap or be zero.
  auto rms = [](const std::vector<float>& v) {
    double s = 0;
    for (std::size_t i = 100; i + 100 < v.size(); ++i) s += double(v[i]) * v[i];
    return std::sqrt(s / (v.size() - 200));
  };
  auto low = resample_to_16k(sine(48000, 1000, 48000), 48000);
  EXPECT_NEAR(rms(low), 0.5 / std::sqrt(2.0), 0.01);
  // 12 kHz lies above the 8 kHz limit of a 16 kHz signal. Without the low-pass filter it would
  // fold back to 4 kHz at full strength.
  auto high = resample_to_16k(sine(48000, 12000, 48000), 48000);
  EXPECT_LT(rms(high), 0.01);
}

// The resampler written out plainly, one output at a time: position, 33 windowed-sinc taps,
// a full window divided by the tap sum, and at the edges only the taps over existing inputs.
std::vector<float> reference_resample(const std::vector<float>& x, std::uint32_t rate) {
  const double ratio = rate / 16000.0;
  const auto out_len = static_cast<std::size_t>(std::floor(x.size() / ratio));
  // Cutoff in cycles per input sample. At 48 kHz it is 0.47 / 3, which is 7,520 Hz; when
  // upsampling from 8 kHz the min keeps it at 0.47 of the input rate, 3,760 Hz.
  const double fc = 0.47 * std::min(1.0, 16000.0 / rate);
  std::uint32_t g = std::gcd(rate, 16000u);
  std::vector<float> out;
  for (std::size_t j = 0; j < out_len; ++j) {
    std::int64_t base;
    double frac;
    // With a large enough common divisor the position is an exact fraction, so no rounding builds
    // up. For 44,100 Hz g is 100, the step 441 and the phases 160: output 1 has w = 441, base 2
    // and frac 121/160.
    if (g >= 16) {
      std::uint64_t w = j * std::uint64_t(rate / g), phases = 16000 / g;
      base = std::int64_t(w / phases);
      frac = double(w % phases) / double(phases);
    } else {
      double pos = j * ratio;
      base = std::int64_t(std::floor(pos));
      frac = pos - std::floor(pos);
    }
    double acc = 0, used = 0, all = 0;
    for (int l = -16; l <= 16; ++l) {
      double d = frac - l;
      // At d = 0 the quotient would be 0/0, so the limit of the sinc, 2 * fc, takes its place.
      double sinc = std::abs(d) < 1e-9 ? 2 * fc : std::sin(2 * std::numbers::pi * fc * d) / (std::numbers::pi * d);
      // Raised-cosine window that reaches zero at distance 17. As frac is below 1, d stays between
      // -16 and 17, so the window never rises again at the far end.
      double tap = sinc * (0.5 + 0.5 * std::cos(std::numbers::pi * d / 17));
      all += tap;
      std::int64_t i = base + l;
      // Skipped after the tap was added to all but before used, which is what sets the two sums
      // apart at the edges.
      if (i < 0 || i >= std::int64_t(x.size())) continue;
      acc += x[std::size_t(i)] * tap;
      used += tap;
    }
    // True when all 33 taps land on existing inputs. With 100 inputs that is base 16 to 83.
    bool full = base >= 16 && base + 17 <= std::int64_t(x.size());
    double divisor = full ? all : used;
    out.push_back(std::abs(divisor) <= 1e-12 ? 0.0f : float(acc / divisor));
  }
  return out;
}

TEST(Resample, MatchesThePlainAlgorithmAtEveryOutput) {
  // 44,099 and 12,345 Hz share only 1 and 5 with 16,000, so these two take the reference's
  // floating-point position branch; the other rates take the exact one.
  for (std::uint32_t rate : {8000u, 11025u, 22050u, 44100u, 48000u, 96000u, 44099u, 12345u}) {
    std::vector<float> input = sine(rate / 20 + 7, 700, rate);
    for (std::size_t i = 0; i < input.size(); i += 37) input[i] += 0.3f;  // not band-limited
    auto got = resample_to_16k(input, rate);
    auto want = reference_resample(input, rate);
    ASSERT_EQ(got.size(), want.size()) << rate;
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-6) << rate << " at " << i;
  }
}

TEST(Resample, DirectPathAgreesWithPolyphasePath) {
  // 44,099 Hz shares only 1 with 16,000 (direct taps); 44,100 Hz uses the table. A band-limited
  // signal comes out the same within the filters' tolerance.
  auto a = resample_to_16k(sine(44099, 440, 44099), 44099);
  auto b = resample_to_16k(sine(44100, 440, 44100), 44100);
  ASSERT_EQ(a.size(), b.size());
  double worst = 0;
  // Both inputs last one second and output j stands for time j / 16000 in each, so the samples can
  // be compared index by index although the input rates differ.
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, double(std::abs(a[i] - b[i])));
  EXPECT_LT(worst, 2e-3);
}

TEST(Resample, StreamingEqualsWholeInputExactly) {
  for (std::uint32_t rate : {44100u, 48000u, 22050u, 44099u, 8000u}) {
    auto input = sine(rate * 3 + 17, 523.25, rate);
    auto whole = resample_to_16k(input, rate);
    StreamingResampler streaming(rate);
    std::vector<float> pieces;
    // Pieces of 1 and 5 samples are shorter than the 33-tap window, so the resampler has to carry
    // input over from one push to the next.
    std::size_t sizes[] = {1, 5, 1000, 4097, 333, 20000};
    std::size_t at = 0, k = 0;
    while (at < input.size()) {
      std::size_t take = std::min(sizes[k++ % 6], input.size() - at);
      streaming.push(std::span<const float>(input).subspan(at, take), pieces);
      at += take;
    }
    // The last outputs need inputs beyond the end, and a push cannot know that no more will come.
    // Without this call they would be missing and the sizes would differ.
    streaming.finish(pieces);
    ASSERT_EQ(pieces.size(), whole.size()) << rate;
    for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(pieces[i], whole[i]) << rate << " at " << i;
  }
}

TEST(Resample, FilterCacheKeepsFourRatesMostRecentFirst) {
  std::thread([] {
    // Four different rates fill all four places, so the expected lists do not depend on what was
    // cached before.
    for (std::uint32_t rate : {8000u, 22050u, 44100u, 48000u}) (void)resample_to_16k(std::vector<float>(100, 0.f), rate);
    EXPECT_EQ(filter_cache_rates(), (std::vector<std::uint32_t>{48000, 44100, 22050, 8000}));
    auto held = cached_polyphase_filter(22050);  // a hit moves it to the front
    EXPECT_EQ(filter_cache_rates(), (std::vector<std::uint32_t>{22050, 48000, 44100, 8000}));
    (void)resample_to_16k(std::vector<float>(100, 0.f), 96000);  // evicts 8,000
    EXPECT_EQ(filter_cache_rates(), (std::vector<std::uint32_t>{96000, 22050, 48000, 44100}));
    (void)resample_to_16k(std::vector<float>(100, 0.f), 8000);  // rebuilt, evicts 44,100
    EXPECT_EQ(filter_cache_rates(), (std::vector<std::uint32_t>{8000, 96000, 22050, 48000}));
    (void)resample_to_16k(std::vector<float>(100, 0.f), 44099);  // direct path: no entry
    EXPECT_EQ(filter_cache_rates().size(), 4u);
    // 22,050 and 16,000 share 50, which gives 16000 / 50 = 320 phases and a step of 22050 / 50 =
    // 441.
    EXPECT_EQ(held->phases, 320u);
    EXPECT_EQ(held->step, 441u);
  }).join();
}

TEST(Mix, EmptyMicrophoneGivesTanhOfSystem) {
  std::vector<float> sys = {0.5f, -0.25f, 0.0f};
  float w = 1.0f;
  // The microphone gain of 2.0 must have no effect here, as there are no microphone samples to
  // scale.
  auto out = mix_tracks({}, sys, 2.0f, 1.5f, w);
  ASSERT_EQ(out.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(out[i], std::tanh(sys[i] * 1.5f));
  // Weight moves toward 1.0 (already there) and is carried.
  w = 0.6f;
  out = mix_tracks({}, sys, 1.0f, 1.0f, w);
  // The weight moves before it is applied, so even the first sample uses 0.60028125 and not the
  // 0.6 passed in.
  EXPECT_FLOAT_EQ(out[0], std::tanh(0.5f * (0.6f + 0.00028125f)));
  EXPECT_FLOAT_EQ(w, 0.6f + 3 * 0.00028125f);
}

TEST(Mix, InvertedCopyDucksSystemTrackWithinOneBlock) {
  auto m = sine(3200, 300, 16000);
  std::vector<float> s(m.size());
  for (std::size_t i = 0; i < m.size(); ++i) s[i] = -m[i];
  float w = 1.0f;
  auto out = mix_tracks(m, s, 1.0f, 1.0f, w);
  // One step of 0.00028125 over a block of 1,600 samples adds up to 0.45, exactly the way from 1.0
  // to 0.55. The second block then holds the weight there.
  EXPECT_NEAR(w, 0.55f, 1e-5);
  // Within the first block the weight falls 0.00028125 per sample.
  float expected_w = 1.0f - 10 * 0.00028125f;
  // Index 9 is the tenth sample, so ten steps have been taken and the weight is 0.9971875.
  EXPECT_NEAR(out[9], std::tanh(s[9] * expected_w + m[9]), 1e-6);
  EXPECT_NEAR(out[2000], std::tanh(s[2000] * 0.55f + m[2000]), 1e-6);
}

TEST(Mix, LengthIsTheLongerInputAndOverlapDecidesTheFirstBlock) {
  auto m = sine(1000, 300, 16000);
  std::vector<float> s(5000);
  for (std::size_t i = 0; i < 1000; ++i) s[i] = -m[i];
  // These samples have no microphone counterpart and take no part in the ducking test; only the
  // first 1,000 pairs decide it.
  for (std::size_t i = 1000; i < 5000; ++i) s[i] = 0.3f;
  float w = 1.0f;
  auto out = mix_tracks(m, s, 1.0f, 1.0f, w);
  ASSERT_EQ(out.size(), 5000u);
  // Block 0 (0..1599) ducks on the 1,000 overlapping samples; the next blocks have no overlap.
  EXPECT_NEAR(out[1599], std::tanh(0.3f * 0.55f), 1e-4);
  // The next block has no overlapping samples, targets 1.0 and is back there at its end.
  EXPECT_FLOAT_EQ(w, 1.0f);
  EXPECT_FLOAT_EQ(out[4999], std::tanh(0.3f));
}

std::filesystem::path write_track(const test::TempDir& dir, const std::string& name, std::uint32_t rate,
                                  const std::vector<float>& samples) {
  auto path = dir / name;
  auto writer = WavWriter::create(path, rate);
  // Samples are rounded to 16 bits here, so whatever reads the file sees slightly different values
  // from the vector. Comparisons with the input therefore need a tolerance, or a reference that
  // reads the same file.
  for (float x : samples) (void)writer->write_sample(float_to_pcm16(x));
  (void)writer->finalize();
  return path;
}

TEST(TrackGain, CasesFromLevelAnalysis) {
  test::TempDir dir;
  std::atomic<bool> cancel{false};
  struct Case { std::string name; std::vector<float> samples; float gain; };
  // Builds windows of 1,600 samples, 0.1 s at 16 kHz. Alternating signs make the RMS equal to
  // rms_value, and only the first sample is replaced by the peak.
  auto windows = [](int count, float rms_value, float peak) {
    std::vector<float> v;
    for (int w = 0; w < count; ++w) {
      for (int i = 0; i < 1600; ++i) v.push_back(i % 2 ? rms_value : -rms_value);
    }
    if (!v.empty()) v[0] = peak;
    return v;
  };
  // Silence stays below the 0.003 gate and two loud windows are fewer than the three required, so
  // both keep gain 1. RMS 0.01 asks for 0.1 / 0.01 = 10 and is capped at 8. RMS 0.05 asks for
  // about 2, but a peak of 0.9 allows only 0.9 / 0.9 = 1.
  std::vector<Case> cases = {
      {"silent", std::vector<float>(16000, 0.001f), 1.0f},
      {"two loud windows", windows(2, 0.5f, 0.5f), 1.0f},
      {"quiet -40 dBFS", windows(10, 0.01f, 0.05f), 8.0f},
      {"loud -10 dBFS", windows(10, 0.316228f, 0.5f), 0.1f / std::pow(10.0f, -10.0f / 20.0f)},
      {"peak limits", windows(10, 0.05f, 0.9f), 1.0f},
      {"peak in the last window limits", windows(10, 0.05f, 0.05f), 1.0f},
  };
  // Puts the peak in the very last sample, so a run that is dropped or whose peak is not merged
  // shows up as a gain near 2.
  cases.back().samples.back() = 0.9f;
  for (const auto& c : cases) {
    auto path = write_track(dir, "t.wav", 16000, c.samples);
    // Ten windows fit into one run of 3,000, while runs of 1 split the track at each window. The
    // gain must not depend on the split.
    for (std::uint64_t per_part : {std::uint64_t{3000}, std::uint64_t{1}}) {
      auto gain = measure_track_gain(path, cancel, per_part);
      ASSERT_TRUE(gain) << c.name;
      EXPECT_NEAR(*gain, c.gain, 1e-3) << c.name << " in runs of " << per_part;
    }
  }
  cancel = true;
  auto cancelled = measure_track_gain(write_track(dir, "t.wav", 16000, windows(3, 0.1f, 0.1f)), cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Meeting processing was cancelled");
  // Cleared so that the next call can fail only because of the missing file.
  cancel = false;
  auto missing = measure_track_gain(dir / "nothing.wav", cancel);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to read track levels: No such file or directory (os error 2)");
}

// Long inputs go through the blocks of many outputs summed side by side: every output must still
// be the plain algorithm's value, bit for bit.
TEST(Resample, LongInputsEqualThePlainAlgorithmExactly) {
  // Each of these rates shares at least 25 with 16,000, so the reference computes its positions in
  // integers and bit-for-bit equality can be asked for.
  for (std::uint32_t rate : {8000u, 11025u, 22050u, 24000u, 32000u, 44100u, 48000u, 96000u}) {
    std::vector<float> input = sine(rate + 13, 700, rate);
    for (std::size_t i = 0; i < input.size(); i += 37) input[i] += 0.3f;
    auto got = resample_to_16k(input, rate);
    auto want = reference_resample(input, rate);
    ASSERT_EQ(got.size(), want.size()) << rate;
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << rate << " at " << i;
  }
}

// The level analysis written out plainly, one sample at a time.
float reference_gain(const std::filesystem::path& path) {
  auto reader = WavReader::open(path);
  const std::uint64_t window = std::max<std::uint64_t>(reader->sample_rate() / 10, 1);
  // One bin per half decibel from -60 to 0 dBFS, both ends included, which makes 121.
  std::uint64_t bins[121] = {}, loud = 0, counter = 0;
  float peak = 0.0f;
  double sum = 0.0;
  for (;;) {
    auto x = decode_wav_sample(*reader);
    if (!x->has_value()) break;
    sum += double(**x) * double(**x);
    if (++counter == window) {
      double rms = std::sqrt(sum / double(window));
      counter = 0;
      sum = 0.0;
      if (rms >= double(0.003f)) {
        // An RMS of 0.01 is -40 dBFS and lands in bin 2 * (-40 + 60) = 40. The gate above lies
        // near -50.5 dBFS, so the lowest bin in use is 19.
        ++bins[int(std::clamp(std::round(2.0f * (20.0f * std::log10(float(rms)) + 60.0f)), 0.0f, 120.0f))];
        ++loud;
      }
    }
    // Runs for every sample, also those of an incomplete last window, whose energy is never
    // tallied.
    peak = std::max(peak, std::abs(**x));
  }
  if (loud < 3) return 1.0f;
  // Three quarters of the loud windows, rounded up: 10 windows give 33 / 4 = 8. The loop then
  // finds the bin that holds the 8th quietest, so a few very loud windows do not set the level.
  std::uint64_t k = (3 * loud + 3) / 4, total = 0;
  int b = 0;
  for (; b < 121; ++b) {
    total += bins[b];
    if (total >= k) break;
  }
  // Brings that level to 0.1, or -20 dBFS, with at most eightfold gain. Bin 40 stands for -40 dBFS
  // and would need 10, so it gets 8.
  float gain = std::min(0.1f / std::pow(10.0f, (float(b) * 0.5f - 60.0f) / 20.0f), 8.0f);
  return peak > 0.0f ? std::min(0.9f / peak, gain) : gain;
}

// The mix written out plainly: the ducking test of a block, then the weight step by step.
std::vector<float> reference_mix(const std::vector<float>& m, const std::vector<float>& s, float gm, float gs, float& w) {
  const std::size_t n = std::max(m.size(), s.size()), overlap = std::min(m.size(), s.size());
  std::vector<float> out(n);
  for (std::size_t start = 0; start < n; start += 1600) {
    const std::size_t end = std::min(n, start + 1600), both_end = std::min(end, overlap);
    double c = 0, em = 0, es = 0;
    for (std::size_t i = start; i < both_end; ++i) {
      c += double(m[i]) * double(s[i]);
      em += double(m[i]) * double(m[i]);
      es += double(s[i]) * double(s[i]);
    }
    // Ducks when the normalized correlation is below -0.9, that is, when one track is nearly the
    // inverse of the other. If either is silent both sides are zero, the strict comparison fails
    // and the target stays 1.0.
    float target = start < both_end && c < -0.9 * std::sqrt(em * es) ? 0.55f : 1.0f;
    for (std::size_t j = start; j < end; ++j) {
      w += std::clamp(target - w, -0.00028125f, 0.00028125f);
      // The shorter track counts as silence past its end. The weight scales the system track
      // alone, and tanh keeps the sum within -1 to 1.
      out[j] = std::tanh((j < s.size() ? s[j] : 0.0f) * gs * w + (j < m.size() ? m[j] : 0.0f) * gm);
    }
  }
  return out;
}

// Two tracks at 44.1 and 48 kHz of different lengths (so the last piece has only one of them), the
// system track an inverted copy of the microphone for its first seconds (so the weight moves).
struct TrackPair {
  test::TempDir dir;
  std::filesystem::path mic, sys;
  TrackPair(double mic_seconds, double sys_seconds) {
    auto make = [](std::uint32_t rate, double seconds, float sign) {
      std::vector<float> v(std::size_t(rate * seconds));
      // A fixed seed makes the tracks the same on each run; the unsigned arithmetic below wraps
      // around by definition.
      std::uint32_t noise = 12345;
      for (std::size_t i = 0; i < v.size(); ++i) {
        noise = noise * 1103515245u + 12345u;
        double t = double(i) / rate;
        float speech = t < 6.0 ? sign : 1.0f;
        // Each fourth third of a second is quiet, starting with the first. Its RMS of about 0.014
        // is still above the gate, so quiet and loud windows fill different bins.
        float loudness = (int(t * 3) % 4 == 0) ? 0.02f : 0.4f;
        v[i] = speech * loudness * float(std::sin(2 * std::numbers::pi * 310 * t)) + float(noise >> 16) / 65536.0f * 0.01f;
      }
      return v;
    };
    mic = write_track(dir, "microphone.wav", 44100, make(44100, mic_seconds, 1.0f));
    sys = write_track(dir, "system-audio.wav", 48000, make(48000, sys_seconds, -1.0f));
  }
};

TEST(TrackGain, EqualsThePlainAnalysisExactly) {
  // 3.33 s and 2.71 s hold 33 and 27 whole windows, with 0.03 s and 0.01 s left over.
  TrackPair tracks(3.33, 2.71);  // incomplete last windows, several read blocks
  std::atomic<bool> cancel{false};
  for (const auto& path : {tracks.mic, tracks.sys}) {
    // One pass, and the track cut into runs of windows tallied side by side (the last run
    // longer than the others and ending in an incomplete window).
    for (std::uint64_t per_part : {std::uint64_t{3000}, std::uint64_t{1}, std::uint64_t{4}, std::uint64_t{7}}) {
      auto gain = measure_track_gain(path, cancel, per_part);
      ASSERT_TRUE(gain) << per_part;
      EXPECT_EQ(*gain, reference_gain(path)) << path << " in runs of " << per_part;
    }
  }
  auto both = measure_track_gains(tracks.mic, tracks.sys, cancel);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->microphone, reference_gain(tracks.mic));
  EXPECT_EQ(both->system, reference_gain(tracks.sys));
  // The microphone's failure comes first; a failing system track alone is reported as such.
  auto missing = measure_track_gains(tracks.dir / "none.wav", tracks.dir / "none2.wav", cancel);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to read track levels: No such file or directory (os error 2)");
  EXPECT_FALSE(measure_track_gains(tracks.mic, tracks.dir / "none2.wav", cancel));
}

TEST(Mix, TrackPiecesEqualThePlainMixSampleForSample) {
  // Read 20 s at a time, the microphone gives 20, 20 and 7 s and the system track 20, 20 and 1.5
  // s. The inversion ends at 6 s, so the weight falls and recovers within the first piece.
  TrackPair tracks(47.0, 41.5);  // three pieces; the last one is microphone only
  std::atomic<bool> cancel{false};
  auto gains = measure_track_gains(tracks.mic, tracks.sys, cancel);
  ASSERT_TRUE(gains);

  std::vector<std::int16_t> want;
  {
    auto rm = WavReader::open(tracks.mic);
    auto rs = WavReader::open(tracks.sys);
    float w = 1.0f;
    for (;;) {
      auto m = read_track_chunk(*rm, 44100 * 20);
      auto s = read_track_chunk(*rs, 48000 * 20);
      // Ends only when both tracks are used up; one that runs out earlier just adds nothing.
      if (m->empty() && s->empty()) break;
      // Each piece is resampled on its own, with edge handling at its borders, so resampling the
      // whole track at once would give other values there. Only w passes from piece to piece.
      auto mixed = reference_mix(reference_resample(*m, 44100), reference_resample(*s, 48000), gains->microphone,
                                 gains->system, w);
      for (float x : mixed) want.push_back(float_to_pcm16(x));
    }
  }
  auto rm = WavReader::open(tracks.mic);
  auto rs = WavReader::open(tracks.sys);
  std::vector<std::int16_t> got;
  int pieces = 0;
  auto mixed = mix_track_pieces(*rm, *rs, *gains, [&](std::span<const std::int16_t> pcm) {
    ++pieces;
    got.insert(got.end(), pcm.begin(), pcm.end());
    return ok();
  });
  ASSERT_TRUE(mixed);
  EXPECT_EQ(pieces, 3);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);

  // A failure handed back by the receiver of the pieces ends the mix with it.
  auto again_m = WavReader::open(tracks.mic);
  // Fresh readers, because the first mix has read the others to their end.
  auto again_s = WavReader::open(tracks.sys);
  pieces = 0;
  auto stopped = mix_track_pieces(*again_m, *again_s, *gains, [&](std::span<const std::int16_t>) {
    ++pieces;
    return fail(std::string("Meeting processing was cancelled"));
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Meeting processing was cancelled");
  // One call proves that no further piece was delivered after the failure.
  EXPECT_EQ(pieces, 1);
}

}  // namespace
}  // namespace qv
