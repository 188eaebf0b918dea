#pragma once
// Times: RFC 3339 text in UTC written with "+00:00", local-time formatting, epoch milliseconds.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::clock {

using TimePoint = std::chrono::system_clock::time_point;

// "2026-12-16T23:37:26.123+00:00": fractional digits as needed (none, 3, 6 or 9).
std::string rfc3339(TimePoint t);
std::string now_rfc3339();
// Accepts any offset ("Z", "+02:00") and fractional seconds.
std::optional<TimePoint> parse_rfc3339(std::string_view text);

// strftime-style pattern in the computer's local time zone ("%Y-%m-%d %H%M").
std::string format_local(TimePoint t, const char* pattern);

// Milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t unix_millis(TimePoint t);
std::uint64_t now_unix_millis();

}  // namespace qv::clock
