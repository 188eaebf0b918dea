#pragma once
// The one logging facade. Every module logs with a target ("quorvane::meeting", ...):
//   qv::log::info("quorvane::meeting", "Recovered {} meetings", n);
// Records written before the sink is installed are kept (Info and above, bounded) and written
// once it exists. Tests observe records with qv::log::Capture.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/support/result.hpp"

namespace qv::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::chrono::system_clock::time_point time;
};

void write(Level level, std::string_view target, std::string message);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  write(Level::Error, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  write(Level::Warn, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  write(Level::Info, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  write(Level::Debug, target, fmt::format(f, std::forward<A>(args)...));
}

// "[2026-12-16][23:37:26][INFO][quorvane::meeting] message", date and time in UTC.
std::string format_line(const Record& record);

// Largest size of the log file; when it has outgrown this it is deleted and begun anew.
inline constexpr std::uintmax_t kMaxLogFileBytes = 2'000'000;

struct SinkOptions {
  std::filesystem::path log_file;  // empty: no file
  bool to_stdout = true;
};

// Installs the sink (Info and above) and writes the records buffered so far.
Status install_sink(const SinkOptions& options);
// Removes the sink; later records are buffered again. For tests.
void remove_sink();

// Collects every record (all levels) written while it lives. For tests.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // True when a record of this level and target contains the text.
  bool contains(Level level, std::string_view target, std::string_view text) const;
  size_t count(Level level) const;
  void clear();

 private:
  std::shared_ptr<std::vector<Record>> store_;
};

}  // namespace qv::log
