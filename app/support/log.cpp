/*
 * Takes log records from the calling threads and passes them to stdout and a file, or keeps them
 * in memory until a sink is there. One mutex in the shared state guards the sink, the early buffer
 * and the list of captures. It stays held through the output itself, so lines of different threads
 * do not mix. A record goes to the captures first, whatever its level, and only then is filtered
 * by level.
 */
#include "app/support/log.hpp"

#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>

namespace qv::log {
namespace {

constexpr size_t kMaxBufferedRecords = 10'000;

struct Sink {
  SinkOptions options;
  std::ofstream file;
};

struct State {
  std::mutex mutex;
  std::unique_ptr<Sink> sink;
  std::deque<Record> early;  // Info and above, before the sink exists
  std::vector<std::vector<Record>*> captures;
};

State& state() {
  static State* s = new State();  // never destroyed: threads may log during exit
  return *s;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

// An error from create_directories is not reported here: if the folder is really missing the open
// fails too, and install_sink sees that through is_open().
void open_file(Sink& sink) {
  if (sink.options.log_file.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(sink.options.log_file.parent_path(), ec);
  sink.file.open(sink.options.log_file, std::ios::app | std::ios::binary);
}

void rotate_if_needed(Sink& sink) {
  if (!sink.file.is_open()) return;
  std::error_code ec;
  auto size = std::filesystem::file_size(sink.options.log_file, ec);
  // A file of exactly 2,000,000 bytes is kept, one of 2,000,001 is not. As the check comes before
  // the write, a record can still carry the file past the limit.
  if (ec || size <= kMaxLogFileBytes) return;
  sink.file.close();
  std::filesystem::remove(sink.options.log_file, ec);
  open_file(sink);
}

void emit(Sink& sink, const Record& record) {
  std::string line = format_line(record);
  line.push_back('\n');
  if (sink.options.to_stdout) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (sink.file.is_open()) {
    // Rotate before writing, so the record that finds the file outgrown starts the new file
    // instead of being deleted with the old one.
    rotate_if_needed(sink);
    sink.file.write(line.data(), static_cast<std::streamsize>(line.size()));
    // Flushed for each record, so that file_size in the next rotation check counts this line.
    sink.file.flush();
  }
}

}  // namespace

std::string format_line(const Record& record) {
  std::time_t t = std::chrono::system_clock::to_time_t(record.time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 print as 2026-12.
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, level_name(record.level), record.target,
                     record.message);
}

void write(Level level, std::string_view target, std::string message) {
  Record record{level, std::string(target), std::move(message), std::chrono::system_clock::now()};
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Captures get their copies before the level filter and before the record is moved into the
  // early buffer.
  for (auto* capture : s.captures) capture->push_back(record);
  if (level > Level::Info) return;
  if (s.sink) {
    emit(*s.sink, record);
  } else {
    // At 10,000 records the oldest one makes room, so the buffer keeps the newest.
    if (s.early.size() >= kMaxBufferedRecords) s.early.pop_front();
    s.early.push_back(std::move(record));
  }
}

// The file is opened before the lock is taken, and a failure returns with the current sink and the
// buffered records untouched.
Status install_sink(const SinkOptions& options) {
  auto sink = std::make_unique<Sink>();
  sink->options = options;
  open_file(*sink);
  if (!options.log_file.empty() && !sink->file.is_open()) {
    return fail(fmt::format("Could not open the log file {}", options.log_file.string()));
  }
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.sink = std::move(sink);
  // Written under the same lock that set the sink, so no newer record gets ahead of the buffered
  // ones.
  for (const auto& record : s.early) emit(*s.sink, record);
  s.early.clear();
  return ok();
}

void remove_sink() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.sink.reset();
}

Capture::Capture() : store_(std::make_shared<std::vector<Record>>()) {
  auto* store = store_.get();
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.captures.push_back(store);
}

// Unregisters the store under the lock before store_ lets go of it, so write() cannot push into a
// freed vector.
Capture::~Capture() {
  auto* store = store_.get();
  State& s = state();
  std::lock_guard lock(s.mutex);
  std::erase(s.captures, store);
}

// Returns a copy, so contains() and count() can walk it without the lock while other threads go on
// logging.
std::vector<Record> Capture::records() const {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return *store_;
}

bool Capture::contains(Level level, std::string_view target, std::string_view text) const {
  for (const auto& r : records()) {
    if (r.level == level && r.target == target && r.message.find(text) != std::string::npos) return true;
  }
  return false;
}

size_t Capture::count(Level level) const {
  size_t n = 0;
  for (const auto& r : records()) n += r.level == level;
  return n;
}

void Capture::clear() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  store_->clear();
}

}  // namespace qv::log
