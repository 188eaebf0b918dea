// CPU time of recording both tracks (microphone and system audio) from the PulseAudio server of
// PULSE_SERVER, against two parec processes recording the same two sources for the same time.
// The figures are scaled to one hour.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/resource.h>
#include <thread>

#include "audio/capture_backend.hpp"
#include "audio/recorder.hpp"
#include "bench/audio/bench_recording.hpp"
#include "bench/audio/bench_util.hpp"

using namespace qv;

int main(int argc, char** argv) {
  if (!std::getenv("PULSE_SERVER")) {
    std::printf("PULSE_SERVER is not set: start scripts/services.sh first\n");
    return 1;
  }
  double seconds = argc > 1 ? std::atof(argv[1]) : 300.0;
  // A folder of this run's own, so that runs side by side do not share files.
  auto dir = bench::make_temp_folder("qv-record-bench");
  setenv("XDG_DATA_HOME", dir.c_str(), 1);

  auto ours = bench::run_in_child([&] {
    AppState app;
    bench::NullShell shell;
    auto started = bench::start_bench_recording(app, shell, dir);
    if (!started) {
      std::printf("start failed: %s\n", started.error().c_str());
      return 1;
    }
    auto cpu = [] {
      struct rusage ru {};
      getrusage(RUSAGE_SELF, &ru);
      return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    };
    double before = cpu();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double during = cpu() - before;
    std::printf("  recording threads alone  %7.2f s per hour\n", during * 3600.0 / seconds);
    std::fflush(stdout);
    auto store = app.meeting_store.lock();
    return finish_meeting_recording(*store, app) ? 0 : 1;
  });
  std::string secs = std::to_string(static_cast<int>(seconds));
  // The anchor: two parec processes as they start by default (the server picks their fragment,
  // about two seconds here), and the same with the 100 ms fragments our capture asks for so that
  // the level meters stay current.
  auto two_parec = [&](const std::string& extra) {
    return bench::run_command(
        "timeout " + secs + " parec" + extra + " -d mic --file-format=wav '" + (dir / "mic.wav").string() + "' & " +
        "timeout " + secs + " parec" + extra +
        " -d spk.monitor --format=float32le --rate=48000 --channels=2 --file-format=wav '" +
        (dir / "sys.wav").string() + "'; wait");
  };
  auto parec = two_parec("");
  auto parec_100 = two_parec(" --latency-msec=100");
  double scale = 3600.0 / seconds;
  std::printf("recorded %.0f s; CPU scaled to one hour:\n", seconds);
  std::printf("  quorvane (both tracks)  %7.2f s   (peak rss %ld KiB)\n", ours.cpu_seconds * scale, ours.peak_rss_kib);
  std::printf("  two parec processes      %7.2f s\n", parec.cpu_seconds * scale);
  std::printf("  two parec, 100 ms fragments %4.2f s\n", parec_100.cpu_seconds * scale);
  std::printf("  ratio (ours / parec)     %7.2f\n", ours.cpu_seconds / parec.cpu_seconds);
  std::printf("  ratio (ours / parec at 100 ms) %4.2f\n", ours.cpu_seconds / parec_100.cpu_seconds);
  std::filesystem::remove_all(dir);
  return ours.exit_code;
}
