#pragma once
// Timing and memory of a piece of work run in a child process, and of external tools.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace qv::bench {

struct Usage {
  double wall_seconds = 0;
  double cpu_seconds = 0;
  long peak_rss_kib = 0;
  int exit_code = 0;
};

// Runs `work` in a forked child (so its peak memory is its own) and measures it.
Usage run_in_child(const std::function<int()>& work);
// Runs a shell command and measures it (the shell's children included).
Usage run_command(const std::string& command);
void print(const std::string& label, const Usage& u);

// A new, empty folder under the temporary folder whose name begins with `prefix`.
std::filesystem::path make_temp_folder(const std::string& prefix);

// A mono 16-bit track of `seconds`: a sine of `freq` Hz under light noise (the same every run).
void write_test_track(const std::filesystem::path& path, std::uint32_t rate, double seconds, double freq);

}  // namespace qv::bench
