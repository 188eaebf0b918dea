#pragma once
// The time texts of the meeting files and the exports: whole seconds, the minute clock
// (05:07), the hour clock (01:02:05), the millisecond clock (00:00:03.250) and the local
// recording time.
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// Rounded half away from zero; negative or NaN is 0; saturates at the largest u64.
std::uint64_t whole_seconds(double seconds);
std::string minute_clock(std::uint64_t seconds);
std::string hour_clock(std::uint64_t seconds);
std::string millisecond_clock(double seconds);
// started_at (RFC 3339) in the computer's local time as "%Y-%m-%d %H:%M"; unparsable text is
// returned unchanged.
std::string format_recorded_at(std::string_view started_at);

}  // namespace qv
