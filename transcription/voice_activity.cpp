/*
 * Cuts a live stream of samples into phrases. LiveSegmenter gathers blocks of any size into fixed
 * frames, LiveVad gives each frame a speech probability, and PhraseSegmenter uses the
 * probabilities to open and close phrases. The model carries state from frame to frame, so frames
 * must arrive in order. If the model cannot be opened or fails while running, a loudness test
 * takes over and the stream goes on.
 */
#include "transcription/voice_activity.hpp"

#include <cmath>

#include <fmt/format.h>

#include "app/support/log.hpp"
#include "transcription/model_session.hpp"

namespace qv {
namespace {

constexpr std::string_view kTarget = "quorvane::vad";
constexpr std::size_t kStateValues = 2 * 1 * 64;

// Follows links, unlike the test in LiveVad::open, so a dangling link does not count here.
bool readable(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::status(path, ec));
}

}  // namespace

// The sum is divided by the full frame size whatever the length of the span, so a short frame is
// judged as if padded with zeros. The result is either 1 or 0, with nothing in between.
float energy_speech_probability(std::span<const float> frame) {
  double sum = 0.0;
  for (float s : frame) {
    double v = static_cast<double>(s);
    sum += v * v;
  }
  double rms = std::sqrt(sum / static_cast<double>(VAD_FRAME_SAMPLES));
  return rms >= ENERGY_SPEECH_RMS ? 1.0f : 0.0f;
}

// h and c are the model's memory: zero at first, fed in with every frame and replaced by the hn
// and cn outputs. Each holds 2 * 1 * 64 = 128 values.
struct LiveVad::Silero {
  Ort::Session session{nullptr};
  std::array<float, kStateValues> h{};
  std::array<float, kStateValues> c{};
  std::array<std::int64_t, 1> sr{16000};
};

LiveVad::LiveVad() = default;
LiveVad::LiveVad(LiveVad&&) noexcept = default;
LiveVad& LiveVad::operator=(LiveVad&&) noexcept = default;
LiveVad::~LiveVad() = default;

// Without a Silero object, speech_probability goes straight to the energy test.
LiveVad LiveVad::energy_only() { return LiveVad(); }

Result<LiveVad> LiveVad::open(const std::filesystem::path& path) {
  // The runtime has to be loaded before any Ort object is made, so this comes ahead of the try
  // block.
  if (auto loaded = load_onnx_runtime(); !loaded) return fail(loaded.error());
  try {
    Ort::Env& env = ort_env();
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(ORT_ENABLE_LAYOUT);
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
      return fail(fmt::format("File at `{}` does not exist", path.string()));
    }
    auto silero = std::make_unique<Silero>();
    silero->session = Ort::Session(env, path.c_str(), options);
    LiveVad vad;
    vad.silero_ = std::move(silero);
    return vad;
  } catch (const Ort::Exception& e) {
    return fail(e.what());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Must be called once per frame in stream order, as each successful model run changes h and c.
float LiveVad::speech_probability(std::span<const float> frame) {
  if (!silero_) return energy_speech_probability(frame);
  auto failure = [&](const std::string& error) {
    log::warn(kTarget, "Live VAD inference failed; using energy fallback: {}", error);
    // Dropping the model makes the fallback lasting: this frame and all later ones use the energy
    // test, and the warning is not repeated for each frame.
    silero_.reset();
    return energy_speech_probability(frame);
  };
  try {
    std::array<float, VAD_FRAME_SAMPLES> input{};
    // A shorter frame is filled up with zeros and a longer one is cut, since the model input has a
    // fixed length.
    std::copy_n(frame.begin(), std::min(frame.size(), input.size()), input.begin());
    std::int64_t input_shape[] = {1, static_cast<std::int64_t>(VAD_FRAME_SAMPLES)};
    std::int64_t sr_shape[] = {1};
    std::int64_t state_shape[] = {2, 1, 64};
    Ort::Value inputs[4] = {
        tensor_over(std::span<float>(input), input_shape),
        tensor_over(std::span<std::int64_t>(silero_->sr), sr_shape),
        tensor_over(std::span<float>(silero_->h), state_shape),
        tensor_over(std::span<float>(silero_->c), state_shape),
    };
    const char* input_names[] = {"input", "sr", "h", "c"};
    const char* output_names[] = {"output", "hn", "cn"};
    auto outputs = silero_->session.Run(Ort::RunOptions{nullptr}, input_names, inputs, 4, output_names, 3);
    auto take_state = [](Ort::Value& value, std::array<float, kStateValues>& into, const char* name) -> Status {
      auto shape = tensor_shape(value, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
      if (!shape) return fail(shape.error().text);
      if (element_count(*shape) != static_cast<std::int64_t>(kStateValues)) {
        return fail(fmt::format("ShapeError/IncompatibleShape: {} cannot be reshaped to [2, 1, 64]", name));
      }
      const float* data = value.GetTensorData<float>();
      std::copy_n(data, kStateValues, into.begin());
      return ok();
    };
    // The new state is read into locals and stored only after all three outputs have passed their
    // tests, so h and c change together.
    std::array<float, kStateValues> h, c;
    if (auto s = take_state(outputs[1], h, "hn"); !s) return failure(s.error());
    if (auto s = take_state(outputs[2], c, "cn"); !s) return failure(s.error());
    auto out_shape = tensor_shape(outputs[0], ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    if (!out_shape) return failure(out_shape.error().text);
    if (element_count(*out_shape) < 1) return failure("The model returned an empty output");
    silero_->h = h;
    silero_->c = c;
    return outputs[0].GetTensorData<float>()[0];
  } catch (const Ort::Exception& e) {
    return failure(e.what());
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

PhraseSegmenter::PhraseSegmenter() {}

// Uses two thresholds so that a wavering probability does not chop a phrase. At or above
// SPEECH_THRESHOLD a frame counts as speech, at or below SILENCE_THRESHOLD it adds to the silence
// run, and a value in between resets the run without counting as speech. Samples are added before
// the test, so a phrase keeps its closing silence.
std::optional<Phrase> PhraseSegmenter::push_frame(std::span<const float> samples, float p) {
  const std::uint64_t n = samples.size();
  const std::uint64_t before = position_;
  position_ += n;
  if (in_speech_) {
    phrase_.insert(phrase_.end(), samples.begin(), samples.end());
    if (p >= SPEECH_THRESHOLD) {
      speech_samples_ += n;
      silence_run_ = 0;
    } else if (p <= SILENCE_THRESHOLD) {
      silence_run_ += n;
      // For whole sample counts this means the run has reached PHRASE_END_SILENCE_SAMPLES. The run
      // counts samples, not frames, so a short last frame adds only its own length.
      if (silence_run_ > PHRASE_END_SILENCE_SAMPLES - 1) return close_phrase();
    } else {
      silence_run_ = 0;
    }
    return std::nullopt;
  }
  if (p >= SPEECH_THRESHOLD) {
    in_speech_ = true;
    // The phrase begins with the samples held from before speech was noticed, so its start moves
    // back by their number. With 48000 samples passed and 3200 held it is 44800, or 2.8 seconds.
    // The comparison keeps the unsigned subtraction from wrapping.
    phrase_start_ = before >= pre_roll_.size() ? before - pre_roll_.size() : 0;
    phrase_.assign(pre_roll_.begin(), pre_roll_.end());
    pre_roll_.clear();
    phrase_.insert(phrase_.end(), samples.begin(), samples.end());
    speech_samples_ = n;
    silence_run_ = 0;
    return std::nullopt;
  }
  // Outside speech, samples are kept as a rolling window, and the loop below drops the oldest ones
  // beyond PRE_ROLL_SAMPLES.
  pre_roll_.insert(pre_roll_.end(), samples.begin(), samples.end());
  while (pre_roll_.size() > PRE_ROLL_SAMPLES) pre_roll_.pop_front();
  return std::nullopt;
}

std::optional<Phrase> PhraseSegmenter::finish() {
  if (!in_speech_) return std::nullopt;
  return close_phrase();
}

// Resets the phrase state before deciding whether the phrase is worth returning, so a rejected one
// leaves nothing behind. position_ is left alone because it counts the whole stream and gives
// later phrases their times.
std::optional<Phrase> PhraseSegmenter::close_phrase() {
  in_speech_ = false;
  silence_run_ = 0;
  pre_roll_.clear();
  std::vector<float> samples = std::move(phrase_);
  phrase_ = {};
  std::uint64_t speech = speech_samples_;
  speech_samples_ = 0;
  // Compares only samples of frames judged as speech; pre-roll, pauses and in-between frames do
  // not help a short noise to pass.
  if (speech < MIN_PHRASE_SPEECH_SAMPLES) return std::nullopt;
  return Phrase{std::move(samples), static_cast<double>(phrase_start_) / 16000.0, static_cast<double>(position_) / 16000.0};
}

// A model that cannot be opened is logged rather than returned as an error, so the caller gets a
// working segmenter either way.
LiveSegmenter LiveSegmenter::create_with_model(const std::filesystem::path& model) {
  auto vad = LiveVad::open(model);
  if (!vad) {
    log::warn(kTarget, "Live VAD model could not be loaded; using energy-based phrase boundaries: {}", vad.error());
    return LiveSegmenter(LiveVad::energy_only());
  }
  return LiveSegmenter(std::move(*vad));
}

void LiveSegmenter::judge(std::span<const float> frame, std::vector<Phrase>& out) {
  float p = vad_.speech_probability(frame);
  if (auto phrase = phrases_.push_frame(frame, p)) out.push_back(std::move(*phrase));
}

// Fills the leftover frame first, then judges whole frames straight from the block, then stores
// the rest. With 10 samples pending and a block of VAD_FRAME_SAMPLES + 5, the first
// VAD_FRAME_SAMPLES - 10 complete a frame and 15 stay pending. One call may return several phrases
// or none.
std::vector<Phrase> LiveSegmenter::push_samples(std::span<const float> block) {
  std::vector<Phrase> out;
  if (pending_count_ > 0) {
    std::size_t m = std::min(block.size(), VAD_FRAME_SAMPLES - pending_count_);
    std::copy_n(block.begin(), m, pending_.begin() + pending_count_);
    pending_count_ += m;
    block = block.subspan(m);
    // The block is used up here, so there is nothing more to judge until the next call.
    if (pending_count_ < VAD_FRAME_SAMPLES) return out;
    pending_count_ = 0;
    judge(pending_, out);
  }
  while (block.size() >= VAD_FRAME_SAMPLES) {
    judge(block.first(VAD_FRAME_SAMPLES), out);
    block = block.subspan(VAD_FRAME_SAMPLES);
  }
  // Fewer samples than one frame remain, so they fit; an empty rest sets the count to 0.
  std::copy(block.begin(), block.end(), pending_.begin());
  pending_count_ = block.size();
  return out;
}

std::optional<Phrase> LiveSegmenter::flush() {
  std::optional<Phrase> result;
  if (pending_count_ > 0) {
    std::size_t k = pending_count_;
    pending_count_ = 0;
    std::array<float, VAD_FRAME_SAMPLES> frame = pending_;
    // Samples of an earlier frame may still lie beyond k and would otherwise be judged as part of
    // this one.
    std::fill(frame.begin() + k, frame.end(), 0.0f);
    float p = vad_.speech_probability(frame);
    // The probability comes from the padded frame, but only the k real samples enter the phrase,
    // so no artificial silence is added to the audio or the time count.
    result = phrases_.push_frame(std::span<const float>(frame.data(), k), p);
  }
  // The last frame may already have closed the phrase; finish is needed only if one is still open.
  if (!result && phrases_.in_speech()) result = phrases_.finish();
  return result;
}

// Tries the folder beside the program, then the one under its parent, then the models folder. The
// last path is returned without a test, so a missing file shows up when LiveVad::open tries it.
std::filesystem::path find_vad_model(const std::filesystem::path& program_dir, const std::filesystem::path& models) {
  if (!program_dir.empty()) {
    auto a = program_dir / "resources" / "models" / "silero_vad.onnx";
    if (readable(a)) return a;
    // At the root of the file system the parent is the folder itself, and a second lookup from
    // there is left out.
    if (program_dir.has_parent_path() && program_dir.parent_path() != program_dir) {
      auto b = program_dir.parent_path() / "Resources" / "resources" / "models" / "silero_vad.onnx";
      if (readable(b)) return b;
    }
  }
  return models / "silero_vad.onnx";
}

}  // namespace qv
