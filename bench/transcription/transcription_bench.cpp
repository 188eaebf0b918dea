// Measurements of the transcription engine (a plain program; run it by hand):
//  1. the TDT decoding loop against bare runs of a decoder-joint of the real model's size;
//  2. the time per hour of audio spent outside the model runs, with the tiny test models;
//  3. how soon the memory watchdog stops a running inference once memory drops.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "transcription/model_loading.hpp"
#include "transcription/transcriber.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qv::ParakeetModel;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs a Python script of the source tree with the target folder as its only argument, and ends
// the program if it fails. It answers that folder, so a caller can append a subfolder to the call.
std::filesystem::path generate(const char* script, const std::filesystem::path& into) {
  std::string command = fmt::format("/usr/bin/python3 '{}/{}' '{}'", QUORVANE_SOURCE_DIR, script, into.string());
  if (std::system(command.c_str()) != 0) {
    fmt::print(stderr, "{} failed\n", script);
    std::exit(1);
  }
  return into;
}

// Ends the program on failure, so callers get a loaded model without checking.
ParakeetModel load(const std::filesystem::path& folder) {
  auto model = qv::load_parakeet_model(folder);
  if (!model) {
    fmt::print(stderr, "load failed: {}\n", model.error().diagnostic());
    std::exit(1);
  }
  return std::move(*model);
}

// The same number of decoder-joint runs as the loop made, with fixed inputs and no loop logic.
double bare_decoder_ms(ParakeetModel& model, std::size_t steps, std::int64_t width) {
  std::vector<float> frame(static_cast<std::size_t>(width), 0.1f);
  // The state size is read from the model's own input declaration, so the function serves both the
  // real-size and the tiny models. The middle dimension is set to 1, the batch of one that the
  // other inputs use.
  const auto* decl = model.decoder_joint.input("input_states_1");
  std::vector<std::int64_t> state_shape = {decl->dims[0], 1, decl->dims[2]};
  std::vector<float> s1(static_cast<std::size_t>(decl->dims[0] * decl->dims[2])), s2 = s1;
  std::int64_t frame_shape[] = {1, width, 1}, target_shape[] = {1, 1}, len_shape[] = {1};
  std::int32_t target[] = {model.blank_id}, length[] = {1};
  // Names and the `inputs` array below are matched by position; a change in the order of one needs
  // the same change in the other.
  const char* names[] = {"encoder_outputs", "targets", "target_length", "input_states_1", "input_states_2"};
  Ort::RunOptions options;
  auto start = Clock::now();
  for (std::size_t i = 0; i < steps; ++i) {
    // Building the five tensors is part of the measured time. The outputs are dropped and not fed
    // back as states, so each step repeats the same work.
    Ort::Value inputs[5] = {qv::tensor_over(std::span<float>(frame), frame_shape),
                            qv::tensor_over(std::span<std::int32_t>(target), target_shape),
                            qv::tensor_over(std::span<std::int32_t>(length), len_shape),
                            qv::tensor_over(std::span<float>(s1), state_shape),
                            qv::tensor_over(std::span<float>(s2), state_shape)};
    auto out = qv::run_session(model.decoder_joint, options, names, inputs);
    if (!out) std::exit(1);
  }
  return ms_since(start);
}

// Compares the whole `transcribe` call with the same number of bare decoder runs, so everything
// else that call does counts as the loop's own cost. A loop of 110 ms against 100 ms bare prints
// +10.0%.
void decoding_loop_against_bare_runs(const std::filesystem::path& dir) {
  auto folder = generate("bench/transcription/make_bench_models.py", dir / "real-size");
  ParakeetModel model = load(folder);
  constexpr std::int64_t kWidth = 1024;
  constexpr std::size_t kFrames = 250;  // 20 s at 80 ms a frame
  // The fixed seed gives the same noise in every run of the program, so the input does not change
  // between measurements.
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> audio(kWidth * kFrames);
  for (auto& s : audio) s = noise(rng);
  Ort::RunOptions options;
  qv::MemoryStopReason reason;
  qv::ParakeetRunStats stats;
  (void)model.transcribe(audio, options, reason, &stats);  // warm-up
  // Rounds alternate; the fastest of each is kept, which takes out most of the machine's noise.
  constexpr int kRounds = 9;
  double loop = 1e300, bare = 1e300;
  for (int i = 0; i < kRounds; ++i) {
    auto start = Clock::now();
    auto text = model.transcribe(audio, options, reason, &stats);
    loop = std::min(loop, ms_since(start));
    if (!text) std::exit(1);
    // `stats` comes from the `transcribe` call just above, so the bare runs make exactly as many
    // decoder steps as this round's loop. This is why the order within a round matters.
    bare = std::min(bare, bare_decoder_ms(model, stats.decoder_steps, kWidth));
  }
  fmt::print("TDT loop, real-size decoder-joint, 20 s piece ({} frames, {} decoder steps):\n", stats.frames,
             stats.decoder_steps);
  fmt::print("  loop {:.1f} ms, bare runs {:.1f} ms, loop's own cost {:+.1f}%\n", loop, bare, (loop - bare) / bare * 100);
}

// Times the full `Transcriber` on a 20 s piece, then the model runs alone, and takes the
// difference as the time spent outside the models.
void overhead_per_hour(const std::filesystem::path& dir) {
  auto folder = generate("tests/transcription/make_models.py", dir / "tiny") / "parakeet-int8";
  constexpr int kWidth = 117;  // (8 + 1) * (8 + 5)
  // Silence: every frame a blank of duration 0, one decoder step per frame.
  std::vector<float> piece(320'000, 0.0f);
  // Only whole frames are filled: 320,000 samples hold 2735 frames of 117, and the last 5 samples
  // stay zero.
  for (std::size_t f = 0; f + kWidth <= piece.size(); f += kWidth) {
    for (int prev = 0; prev < 8; ++prev) {
      // Each frame is a table with rows of 13 values, and both ones go into each of its first
      // eight rows. For the frame at 117 and `prev` = 2 they land at 117 + 26 + 7 = 150 and at
      // 151.
      piece[f + prev * 13 + 7] = 1.0f;
      piece[f + prev * 13 + 8] = 1.0f;
    }
  }
  qv::Transcriber transcriber(folder.string(), qv::EngineKind::Parakeet);
  if (!transcriber.ensure_loaded(true)) std::exit(1);
  // A second copy of the model, loaded beside the transcriber's own, gives direct access to the
  // sessions for the bare runs. Its warm-up call below also fills `stats.decoder_steps`, which the
  // decoder timing needs.
  ParakeetModel model = load(folder);
  Ort::RunOptions options;
  qv::MemoryStopReason reason;
  qv::ParakeetRunStats stats;
  (void)model.transcribe(piece, options, reason, &stats);
  (void)transcriber.transcribe(piece);
  constexpr int kPieces = 30;
  auto start = Clock::now();
  for (int i = 0; i < kPieces; ++i) (void)transcriber.transcribe(piece);
  double whole = ms_since(start) / kPieces;

  // The model runs alone: preprocessor, encoder and the decoder steps, with fixed inputs.
  std::vector<float> waveform(4000 + piece.size());
  // The piece starts at index 4000 after zeros, so the preprocessor gets 324,000 samples.
  std::copy(piece.begin(), piece.end(), waveform.begin() + 4000);
  std::int64_t n = static_cast<std::int64_t>(waveform.size());
  std::int64_t wshape[] = {1, n}, lshape[] = {1}, lens[] = {n};
  const char* pre_names[] = {"waveforms", "waveforms_lens"};
  const char* enc_names[] = {"audio_signal", "length"};
  start = Clock::now();
  for (int i = 0; i < kPieces; ++i) {
    std::vector<Ort::Value> in;
    in.push_back(qv::tensor_over(std::span<float>(waveform), wshape));
    in.push_back(qv::tensor_over(std::span<std::int64_t>(lens), lshape));
    auto pre = qv::run_session(model.preprocessor, options, pre_names, in);
    std::vector<Ort::Value> enc_in;
    // The preprocessor's outputs are moved into the encoder's inputs, in the order of `enc_names`.
    // `pre` is made anew in each pass, so nothing reads the moved values again.
    enc_in.push_back(std::move(*pre->find("features")));
    enc_in.push_back(std::move(*pre->find("features_lens")));
    (void)qv::run_session(model.encoder, options, enc_names, enc_in);
  }
  double front = ms_since(start) / kPieces;
  // All the steps of 30 pieces run in one call, and the division brings the time back to one
  // piece, the unit of `whole` and `front`.
  double decoder = bare_decoder_ms(model, stats.decoder_steps * kPieces, kWidth) / kPieces;
  double outside = whole - front - decoder;
  fmt::print("Around the model, tiny models, 20 s pieces ({} decoder steps each):\n", stats.decoder_steps);
  // An hour has 3600 / 20 = 180 pieces, so 0.5 ms outside the runs per piece is 90 ms per hour.
  fmt::print("  transcribe {:.2f} ms, bare model runs {:.2f} ms, outside the runs {:.2f} ms a piece = {:.0f} ms per hour\n",
             whole, front + decoder, outside, outside * 180);
}

// Measures the time from a simulated drop in memory to the return of the running `transcribe`
// call. It needs the models that `overhead_per_hour` generated under `tiny`, so it must run after
// it.
void watchdog_latency(const std::filesystem::path& dir) {
  auto folder = dir / "tiny" / "parakeet-slow";
  std::vector<float> audio(117 * 4, 0.0f);
  double worst = 0, total = 0;
  constexpr int kRounds = 5;
  for (int i = 0; i < kRounds; ++i) {
    // The flag is shared by this thread and the memory source. The lambda holds its own reference,
    // so the flag lives as long as the source does.
    auto low = std::make_shared<std::atomic<bool>>(false);
    qv::Transcriber transcriber(folder.string(), qv::EngineKind::Parakeet);
    transcriber.set_memory_source([low]() -> std::optional<qv::MemoryFigures> {
      // The first figure stays at 16 GiB; the second falls from 8 GiB to 256 MiB once the flag is
      // set.
      return qv::MemoryFigures{16ull << 30, low->load() ? 256ull << 20 : 8ull << 30};
    });
    // Each round has a new transcriber, and loading is finished before the thread starts, so load
    // time is not in the latency.
    if (!transcriber.ensure_loaded(false)) std::exit(1);
    Clock::time_point dropped;
    std::thread run([&] { (void)transcriber.transcribe(audio); });
    // The wait grows from 300 to 448 ms in steps of 37, so the drops do not all fall at the same
    // point of the inference.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + 37 * i));
    // The time is taken just before the flag is set, so the latency holds the whole delay until
    // the source is next asked.
    dropped = Clock::now();
    low->store(true);
    // The join returns when `transcribe` does, which makes it the end point of the latency.
    run.join();
    double latency = ms_since(dropped);
    worst = std::max(worst, latency);
    total += latency;
  }
  fmt::print("Watchdog: memory drop to stopped inference: mean {:.0f} ms, worst {:.0f} ms ({} rounds)\n",
             total / kRounds, worst, kRounds);
}

}  // namespace

int main() {
  // The process id in the name keeps the folders of two simultaneous runs apart.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("quorvane-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  decoding_loop_against_bare_runs(dir);
  overhead_per_hour(dir);
  watchdog_latency(dir);
  std::filesystem::remove_all(dir);
}
