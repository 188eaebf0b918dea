#include "bench/audio/bench_util.hpp"

#include <chrono>
#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
  u.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return u;
}

}  // namespace

Usage run_in_child(const std::function<int()>& work) {
  std::fflush(stdout);
  auto started = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    std::fflush(stdout);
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
    _exit(127);
  }
  return wait_for(pid, started);
}

void print(const std::string& label, const Usage& u) {
  std::printf("%-44s wall %8.2f s  cpu %8.2f s  peak rss %8ld KiB  exit %d\n", label.c_str(), u.wall_seconds,
              u.cpu_seconds, u.peak_rss_kib, u.exit_code);
  std::fflush(stdout);
}

}  // namespace qv::bench
