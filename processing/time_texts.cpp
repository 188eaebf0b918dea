/*
 * Formats durations and time stamps as zero-padded text; the clocks print unsigned counts, and
 * whole_seconds() turns a double into one.
 */
#include "processing/time_texts.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app/support/clock.hpp"

namespace qv {

std::uint64_t whole_seconds(double seconds) {
  if (std::isnan(seconds) || seconds < 0.0) return 0;
  double rounded = std::round(seconds);
  // 2^64 as a double; anything at or above it saturates.
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

std::string minute_clock(std::uint64_t s) { return fmt::format("{:02}:{:02}", s / 60, s % 60); }

// Hours are not wrapped, so 360000 gives "100:00:00".
std::string hour_clock(std::uint64_t s) {
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

std::string millisecond_clock(double seconds) {
  // Rounding the total first lets it carry: 59.9996 seconds become 60000 ms, shown as 00:01:00.000
  // and not with 1000 in the last field.
  std::uint64_t ms = whole_seconds(seconds * 1000.0);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", ms / 3'600'000, (ms / 60'000) % 60, (ms / 1000) % 60, ms % 1000);
}

std::string format_recorded_at(std::string_view started_at) {
  auto parsed = clock::parse_rfc3339(started_at);
  if (!parsed) return std::string(started_at);
  return clock::format_local(*parsed, "%Y-%m-%d %H:%M");
}

}  // namespace qv
