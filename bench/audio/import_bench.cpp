// Importing an MP3 to the 16 kHz meeting.wav against ffmpeg doing the same conversion, with
// peak memory, for two lengths: the memory must not grow with the file.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "audio/audio_import.hpp"
#include "bench/audio/bench_util.hpp"

using namespace qv;

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3600.0;
  auto dir = std::filesystem::temp_directory_path() / "qv-import-bench";
  std::filesystem::create_directories(dir);
  // The quarter length runs first: 3600 gives 900 s, then 3600 s, so the two peak memory figures
  // can be compared.
  for (double length : {seconds / 4, seconds}) {
    auto mp3 = dir / ("in-" + std::to_string(static_cast<int>(length)) + ".mp3");
    // The source is stereo at 44.1 kHz, so producing 16 kHz mono takes both a downmix and a
    // resample. The -y flag overwrites a file left in this fixed-name folder by an earlier run.
    std::string make = "ffmpeg -v error -y -f lavfi -i 'sine=f=440:d=" + std::to_string(length) +
                       "' -f lavfi -i 'anoisesrc=d=" + std::to_string(length) +
                       ":a=0.05' -filter_complex amix=inputs=2 -ac 2 -ar 44100 -c:a libmp3lame -b:a 128k '" +
                       mp3.string() + "'";
    if (std::system(make.c_str()) != 0) return 1;
    std::printf("-- %.0f s stereo 44.1 kHz MP3 (%.1f MB)\n", length, std::filesystem::file_size(mp3) / 1e6);
    // Only the decode runs in the child; making the MP3 stays outside the measurement. A failed
    // decode shows as exit 1 in the printed line.
    auto ours = bench::run_in_child([&] {
      auto r = decode_audio_file_to_wav(mp3, dir / "ours.wav");
      return r ? 0 : 1;
    });
    bench::print("quorvane import decode", ours);
    auto ff = bench::run_command("ffmpeg -v error -y -i '" + mp3.string() + "' -ac 1 -ar 16000 '" +
                                 (dir / "ffmpeg.wav").string() + "'");
    bench::print("ffmpeg -ac 1 -ar 16000", ff);
    // Below 1 means the import used less than ffmpeg: 6 s against 12 s prints 0.50.
    std::printf("ratio (ours / ffmpeg): wall %.2f, cpu %.2f, peak rss %.2f\n", ours.wall_seconds / ff.wall_seconds,
                ours.cpu_seconds / ff.cpu_seconds, double(ours.peak_rss_kib) / ff.peak_rss_kib);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
