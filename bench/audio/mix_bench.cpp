// Mixing a one-hour meeting (44.1 kHz microphone, 48 kHz system audio) to the 16 kHz mix, the
// way a processing run does it (gains, 20-second pieces, resampling, mixing, writing), against
// sox resampling and mixing the same two tracks.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "audio/mixing.hpp"
#include "audio/resample.hpp"
#include "audio/wav_file.hpp"
#include "bench/audio/bench_util.hpp"

using namespace qv;


// Runs inside the measured child, and its return value becomes that child's exit code. Gains come
// from the two paths first; then both tracks are opened afresh and mixed piece by piece into the
// writer.
static int mix_meeting(const std::filesystem::path& mic, const std::filesystem::path& sys,
                       const std::filesystem::path& out) {
  // Nothing sets this flag, so the level analysis is never asked to stop.
  std::atomic<bool> cancel{false};
  const auto start = std::chrono::steady_clock::now();
  auto gains = measure_track_gains(mic, sys, cancel);
  const auto levels_done = std::chrono::steady_clock::now();
  auto rm = WavReader::open(mic);
  auto rs = WavReader::open(sys);
  auto writer = WavWriter::create(out, 16000);
  if (!gains || !rm || !rs || !writer) return 1;
  // Each mixed piece goes straight to the writer, and the write's result is handed back to the
  // mixer.
  auto mixed = mix_track_pieces(*rm, *rs, *gains, [&](std::span<const std::int16_t> pcm) {
    return writer->write_samples(pcm.data(), pcm.size());
  });
  if (!mixed) return 1;
  // Finalizing comes before the second time is read, so its cost counts under pieces and writing.
  const bool finished = writer->finalize().has_value();
  const auto seconds = [](auto from, auto to) { return std::chrono::duration<double>(to - from).count(); };
  std::printf("  of which level analysis (wall) %.2f s, pieces and writing %.2f s\n", seconds(start, levels_done),
              seconds(levels_done, std::chrono::steady_clock::now()));
  // The child leaves through _exit, which would drop this line if it were still buffered.
  std::fflush(stdout);
  return finished ? 0 : 1;
}

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3600.0;
  auto dir = std::filesystem::temp_directory_path() / "qv-mix-bench";
  std::filesystem::create_directories(dir);
  auto mic = dir / "microphone.wav", sys = dir / "system-audio.wav";
  std::printf("making %.0f s tracks in %s\n", seconds, dir.c_str());
  // Neither track is at 16 kHz, so both have to be resampled before mixing.
  bench::write_test_track(mic, 44100, seconds, 220.0);
  bench::write_test_track(sys, 48000, seconds, 330.0);

  auto ours = bench::run_in_child([&] { return mix_meeting(mic, sys, dir / "meeting.wav"); });
  bench::print("quorvane gains + resample + mix + write", ours);
  // Each quoted "|sox ..." argument makes the outer sox start an inner one that resamples a track
  // to 16 kHz and pipes it back. The outer process then mixes the two streams into one 16-bit mono
  // file.
  auto sox = bench::run_command("sox -m \"|sox '" + mic.string() + "' -p rate 16k\" \"|sox '" + sys.string() +
                                "' -p rate 16k\" -c 1 -b 16 '" + (dir / "sox.wav").string() + "'");
  bench::print("sox rate 16k + mix", sox);
  std::printf("ratio (ours / sox): wall %.2f, cpu %.2f\n", ours.wall_seconds / sox.wall_seconds,
              ours.cpu_seconds / sox.cpu_seconds);
  std::filesystem::remove_all(dir);
  return 0;
}
