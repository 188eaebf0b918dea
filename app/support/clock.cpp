/*
 * Converts system-clock time points to and from RFC 3339 text, and to local-time text or Unix
 * milliseconds. Writing uses UTC throughout, while parsing takes Z or a numeric offset and shifts
 * the result to UTC; format_local alone applies the machine's time zone. The functions share no
 * state: gmtime_r and localtime_r fill a tm local to the call.
 */
#include "app/support/clock.hpp"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

namespace qv::clock {

std::string rfc3339(TimePoint t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  // floor rounds towards the past, so the remainder is never negative: half a second before 1970
  // gives -1 s and 500,000,000 ns.
  auto secs = floor<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The fraction takes the shortest of 3, 6 or 9 digits that loses nothing: 250 ms gives ".250",
  // 250 µs gives ".000250", and a whole second gives none.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) out += fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0) out += fmt::format(".{:06}", nanos / 1'000);
    else out += fmt::format(".{:09}", nanos);
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() { return rfc3339(std::chrono::system_clock::now()); }

std::optional<TimePoint> parse_rfc3339(std::string_view text) {
  int year, month, day, hour, minute, second;
  // 19 characters of date and time plus at least a one-character zone; this also keeps the fixed
  // indexes below in range.
  if (text.size() < 20) return std::nullopt;
  std::string s(text);
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d", &year, &month, &day) != 3) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) return std::nullopt;
  if (std::sscanf(s.c_str() + 11, "%2d:%2d:%2d", &hour, &minute, &second) != 3) return std::nullopt;
  if (s[13] != ':' || s[16] != ':') return std::nullopt;
  size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but dropped.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".25" is read as 25 and becomes 250,000,000.
    while (digits < 9) {
      nanos *= 10;
      ++digits;
    }
  }
  if (pos >= s.size()) return std::nullopt;
  long offset_seconds = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (s.size() < pos + 6 || s[pos + 3] != ':' || std::sscanf(s.c_str() + pos + 1, "%2d:%2d", &oh, &om) != 2)
      return std::nullopt;
    offset_seconds = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  std::time_t utc = timegm(&tm);
  using namespace std::chrono;
  // The offset is subtracted to reach UTC: 12:00:00+02:00 becomes 10:00:00.
  return TimePoint(duration_cast<system_clock::duration>(seconds(utc - offset_seconds) + nanoseconds(nanos)));
}

std::string format_local(TimePoint t, const char* pattern) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buffer[512];
  // strftime returns 0 when the result does not fit the buffer, which yields an empty string.
  size_t n = std::strftime(buffer, sizeof buffer, pattern, &tm);
  return std::string(buffer, n);
}

std::uint64_t unix_millis(TimePoint t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Times before 1970 become 0, as a negative count would wrap to a huge unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t now_unix_millis() { return unix_millis(std::chrono::system_clock::now()); }

}  // namespace qv::clock
