#pragma once
// Cutting a live 16 kHz mono stream into speech phrases: a Silero voice-activity model judges
// each 30 ms frame (a plain energy test when the model is missing or fails), and frames are
// collected into phrases with a short pre-roll before the speech.
#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/support/result.hpp"

namespace qv {

inline constexpr std::size_t VAD_FRAME_SAMPLES = 480;
inline constexpr float SPEECH_THRESHOLD = 0.5f;
inline constexpr float SILENCE_THRESHOLD = 0.35f;
inline constexpr std::uint64_t PHRASE_END_SILENCE_SAMPLES = 6400;
inline constexpr std::size_t PRE_ROLL_SAMPLES = 4800;
inline constexpr std::uint64_t MIN_PHRASE_SPEECH_SAMPLES = 4000;
inline constexpr double ENERGY_SPEECH_RMS = 0.008;

struct Phrase {
  std::vector<float> samples;
  double start_seconds = 0.0;
  double end_seconds = 0.0;
};

// 1.0 when the frame's root mean square is at least 0.008, else 0.0.
float energy_speech_probability(std::span<const float> frame);

// The voice-activity detector: the Silero model while it works, then the energy test for good.
class LiveVad {
 public:
  // Opens the model at `path`; the error text when it cannot be opened.
  static Result<LiveVad> open(const std::filesystem::path& path);
  // A detector that only uses the energy test.
  static LiveVad energy_only();

  LiveVad(LiveVad&&) noexcept;
  LiveVad& operator=(LiveVad&&) noexcept;
  ~LiveVad();

  // Probability of speech in one 480-sample frame.
  float speech_probability(std::span<const float> frame);
  bool has_model() const { return silero_ != nullptr; }

 private:
  struct Silero;
  LiveVad();
  std::unique_ptr<Silero> silero_;
};

// The phrase state: pre-roll ring, open phrase and stream position.
class PhraseSegmenter {
 public:
  PhraseSegmenter();
  // One frame of 1 to 480 samples with its probability; a phrase when this frame closed one.
  std::optional<Phrase> push_frame(std::span<const float> samples, float probability);
  // Closes the open phrase at the end of the stream.
  std::optional<Phrase> finish();
  bool in_speech() const { return in_speech_; }

 private:
  std::optional<Phrase> close_phrase();

  std::deque<float> pre_roll_;
  std::vector<float> phrase_;
  bool in_speech_ = false;
  std::uint64_t silence_run_ = 0;
  std::uint64_t speech_samples_ = 0;
  std::uint64_t phrase_start_ = 0;
  std::uint64_t position_ = 0;
};

// What the live worker owns: the detector, the phrase state and a pending partial frame.
class LiveSegmenter {
 public:
  // Finds and opens the model, falling back to the energy test with a warning.
  static LiveSegmenter create();
  // With a given model file (tests and tools).
  static LiveSegmenter create_with_model(const std::filesystem::path& model);
  explicit LiveSegmenter(LiveVad vad) : vad_(std::move(vad)) {}

  std::vector<Phrase> push_samples(std::span<const float> samples);
  std::optional<Phrase> flush();
  bool has_model() const { return vad_.has_model(); }

 private:
  void judge(std::span<const float> frame, std::vector<Phrase>& out);

  LiveVad vad_;
  PhraseSegmenter phrases_;
  std::array<float, VAD_FRAME_SAMPLES> pending_{};
  std::size_t pending_count_ = 0;
};

// `silero_vad.onnx` in resources/models beside the program, then in
// ../Resources/resources/models, else in the models folder.
std::filesystem::path find_vad_model();
std::filesystem::path find_vad_model(const std::filesystem::path& program_dir, const std::filesystem::path& models_dir);

}  // namespace qv
