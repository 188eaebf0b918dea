#pragma once
// The memory guard around transcription: a check before a model is loaded, a critical-floor check
// before every inference, and a watchdog that stops a running inference when free memory falls
// below the floor.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/support/result.hpp"

namespace qv {

inline constexpr std::uint64_t CRITICAL_FREE_MEMORY = 512ull << 20;
inline constexpr std::uint64_t RECOMMENDED_MEMORY_FP32 = 3ull << 30;
inline constexpr std::uint64_t RECOMMENDED_MEMORY_INT8 = 2ull << 30;
inline constexpr std::chrono::milliseconds MEMORY_POLL_INTERVAL{200};
inline constexpr std::string_view MEMORY_ADVICE =
    "Your audio and existing transcript are saved. Close other apps or choose Medium quality in Settings, then "
    "click Retranscribe. Transcription will not restart automatically.";

struct MemoryFigures {
  std::uint64_t total = 0;      // physical memory, bytes
  std::uint64_t available = 0;  // available physical memory, bytes
};

// Where memory figures come from; none when they cannot be read.
using MemorySource = std::function<std::optional<MemoryFigures>()>;

// MemTotal and MemAvailable of /proc/meminfo.
MemorySource system_memory_source();
// Parses the text of /proc/meminfo; none when either figure is missing.
std::optional<MemoryFigures> parse_meminfo(std::string_view text);

// A reusable reader of the machine's memory figures. A failed refresh leaves both at 0.
class MemoryReading {
 public:
  explicit MemoryReading(MemorySource source = system_memory_source()) : source_(std::move(source)) {}
  void refresh();
  std::uint64_t total() const { return figures_.total; }
  std::uint64_t available() const { return figures_.available; }

 private:
  MemorySource source_;
  MemoryFigures figures_;
};

struct MemoryCheckOptions {
  bool critical_only = false;
  bool allow_low_memory = false;
  std::uint64_t recommended_bytes = 0;
};

// Refreshes the reading and refuses with one of the three memory texts, or passes.
Status check_transcription_memory(MemoryReading& reading, const MemoryCheckOptions& options);

// True when the text holds one of the three memory refusals.
bool is_memory_error(std::string_view text);

// The text by which the watchdog stops a transcription; empty until then.
class MemoryStopReason {
 public:
  void set(std::string text);
  std::optional<std::string> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

// A one-shot wake-up: the watchdog waits on it with a time-out.
class StopChannel {
 public:
  void send();
  // True when a stop was sent (or the channel closed) before the time-out.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// Body of the thread `transcription-memory`. `terminate` asks the runtime to stop the running
// inference and returns its error text when that fails.
void watch_transcription_memory(StopChannel& stop, MemoryReading reading,
                                const std::function<std::optional<std::string>()>& terminate,
                                MemoryStopReason& stop_reason, std::chrono::milliseconds interval);

}  // namespace qv
