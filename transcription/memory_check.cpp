/*
 * Reads the machine's memory figures, refuses transcription when they are too low, and keeps
 * watching while an inference runs. Every check refreshes the MemoryReading first, and a failed
 * read becomes zeros, which the check refuses instead of letting through. The watchdog repeats the
 * critical part of that check until StopChannel wakes it or memory runs short. In the latter case
 * it stores the refusal in MemoryStopReason and then asks for termination.
 */
#include "transcription/memory_check.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "app/support/log.hpp"

namespace qv {
namespace {

constexpr std::string_view kTarget = "quorvane::transcription_memory";

double gib(std::uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(1ull << 30); }

// Returns the value of the first line that starts with the key and a colon, converted to bytes
// when the unit is kB. "MemTotal: 16384 kB" gives 16384 * 1024 = 16777216.
std::optional<std::uint64_t> meminfo_value(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    // The length test comes first so that the index of the colon stays inside the line. The colon
    // keeps a key from matching a longer name that begins with it.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') continue;
    std::string_view rest = line.substr(key.size() + 1);
    size_t first = rest.find_first_not_of(' ');
    if (first == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(first);
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // Covers both a missing number and one too large for 64 bits.
    if (ec != std::errc()) return std::nullopt;
    std::string_view unit(ptr, rest.data() + rest.size() - ptr);
    // With nothing but spaces left, the search gives npos; min limits that to the length, and the
    // unit becomes empty. The number is then returned unscaled.
    unit.remove_prefix(std::min(unit.find_first_not_of(' '), unit.size()));
    if (unit == "kB") {
      if (value > UINT64_MAX / 1024) return std::nullopt;
      value *= 1024;
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<MemoryFigures> parse_meminfo(std::string_view text) {
  auto total = meminfo_value(text, "MemTotal");
  auto available = meminfo_value(text, "MemAvailable");
  if (!total || !available) return std::nullopt;
  return MemoryFigures{*total, *available};
}

MemorySource system_memory_source() {
  return []() -> std::optional<MemoryFigures> {
    std::ifstream in("/proc/meminfo");
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return parse_meminfo(buffer.str());
  };
}

void MemoryReading::refresh() {
  // An empty source counts as a failed read, since calling an empty std::function would throw.
  std::optional<MemoryFigures> figures = source_ ? source_() : std::nullopt;
  figures_ = figures.value_or(MemoryFigures{});
}

Status check_transcription_memory(MemoryReading& reading, const MemoryCheckOptions& options) {
  reading.refresh();
  std::uint64_t total = reading.total();
  std::uint64_t available = reading.available();
  // A total of 0 is the mark of a failed refresh, and more available than total makes no sense.
  // Both are reported as unreadable, not as low memory.
  if (total == 0 || available > total) {
    return fail(fmt::format("Could not check available RAM for transcription. {}", MEMORY_ADVICE));
  }
  // No option lifts this floor. Exactly 512 MiB still passes.
  if (available < CRITICAL_FREE_MEMORY) {
    return fail(fmt::format(
        "Not enough available RAM for transcription. {:.1f} GiB is available; 0.5 GiB is needed to continue safely. {}",
        gib(available), MEMORY_ADVICE));
  }
  // With 2 GiB recommended and 1.5 GiB available this refuses, unless either option is set. The
  // default recommendation of 0 never refuses.
  if (!options.critical_only && !options.allow_low_memory && available < options.recommended_bytes) {
    return fail(fmt::format(
        "Startup memory check blocked transcription. {:.1f} GiB is available; {:.1f} GiB is recommended before "
        "loading. You can choose Load model anyway for this attempt; critical-memory protection stays on. {}",
        gib(available), gib(options.recommended_bytes), MEMORY_ADVICE));
  }
  return ok();
}

bool is_memory_error(std::string_view text) {
  // These must stay equal to the openings of the refusals in check_transcription_memory. They are
  // searched anywhere in the text, so a refusal with words put before it is still recognised.
  for (std::string_view lead : {"Not enough available RAM for transcription.", "Could not check available RAM for transcription.",
                                "Startup memory check blocked transcription."}) {
    if (text.find(lead) != std::string_view::npos) return true;
  }
  return false;
}

void MemoryStopReason::set(std::string text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
}

std::optional<std::string> MemoryStopReason::get() const {
  std::lock_guard lock(mutex_);
  return text_;
}

void StopChannel::send() {
  {
    // Setting the flag under the mutex keeps a waiter from missing the notification between
    // testing the flag and falling asleep.
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool StopChannel::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate ignores spurious wake-ups and catches a stop sent before the wait began. The
  // flag is never reset, so later waits return true at once.
  return cv_.wait_for(lock, timeout, [this] { return stopped_; });
}

void watch_transcription_memory(StopChannel& stop, MemoryReading reading,
                                const std::function<std::optional<std::string>()>& terminate,
                                MemoryStopReason& stop_reason, std::chrono::milliseconds interval) {
  for (;;) {
    // Waiting comes first, so the first check happens one interval after the start.
    if (stop.wait_for(interval)) return;
    auto checked = check_transcription_memory(reading, MemoryCheckOptions{.critical_only = true});
    if (checked) continue;
    // Stored before terminate is called, so the reason is already there when the inference ends
    // because of it.
    stop_reason.set(checked.error());
    if (auto error = terminate()) log::warn(kTarget, "Could not terminate low-memory inference: {}", *error);
    return;
  }
}

}  // namespace qv
