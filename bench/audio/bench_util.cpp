/*
 * Measures work by forking a child for it and reading the kernel's resource usage when the child
 * is reaped. Both runners take the start time before the fork and share one wait step, so a
 * function and a shell command give comparable figures. The remaining helpers print a result and
 * prepare temporary folders and repeatable test audio.
 */
#include "bench/audio/bench_util.hpp"

#include <chrono>
#include <cmath>
#include <random>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "audio/wav_file.hpp"

namespace qv::bench {
namespace {

Usage wait_for(pid_t pid, std::chrono::steady_clock::time_point started) {
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  Usage u;
  u.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  u.cpu_seconds = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  u.peak_rss_kib = ru.ru_maxrss;
  // A child ended by a signal has no exit status and gets -1, so a crash differs from a returned
  // 1.
  u.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return u;
}

}  // namespace

Usage run_in_child(const std::function<int()>& work) {
  // Text still buffered at the fork would be copied into the child and could be printed twice.
  std::fflush(stdout);
  auto started = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    std::fflush(stdout);
    // _exit skips the stdio flush, so work that prints must flush its own output before returning.
    _exit(work());
  }
  return wait_for(pid, started);
}

Usage run_command(const std::string& command) {
  std::fflush(stdout);
  auto started = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails.
    _exit(127);
  }
  return wait_for(pid, started);
}

void print(const std::string& label, const Usage& u) {
  std::printf("%-44s wall %8.2f s  cpu %8.2f s  peak rss %8ld KiB  exit %d\n", label.c_str(), u.wall_seconds,
              u.cpu_seconds, u.peak_rss_kib, u.exit_code);
  std::fflush(stdout);
}

std::filesystem::path make_temp_folder(const std::string& prefix) {
  // mkdtemp needs the six trailing X characters and replaces them in place, so the pattern ends up
  // holding the folder's real path.
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return pattern;
}

void write_test_track(const std::filesystem::path& path, std::uint32_t rate, double seconds, double freq) {
  auto writer = WavWriter::create(path, rate);
  std::minstd_rand rng(7);
  std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
  const auto n = static_cast<std::uint64_t>(rate * seconds);
  std::vector<std::int16_t> block;
  for (std::uint64_t i = 0; i < n;) {
    block.clear();
    for (int k = 0; k < 65536 && i < n; ++k, ++i) {
      // The peak stays near 0.3 + 0.05 = 0.35, well inside full scale.
      float x = 0.3f * static_cast<float>(std::sin(2 * M_PI * freq * static_cast<double>(i) / rate)) + noise(rng);
      block.push_back(float_to_pcm16(x));
    }
    (void)writer->write_samples(block.data(), block.size());
  }
  (void)writer->finalize();
}

}  // namespace qv::bench
