/*
 * Turns a Range header into first and last byte positions for a file of known size. The header is
 * split at its first dash: an empty left side asks for a suffix, an empty right side for
 * everything up to the end. Unreadable or reversed ranges fall back to the whole file, while a
 * start past the end or a suffix of zero is unsatisfiable.
 */
#include "shell/byte_range.hpp"

#include <charconv>
#include <limits>

namespace qv::shell {

namespace {

// Digits only. A number too large for 64 bits stands for "beyond any file": the largest value.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Tested before overflow: from_chars steps past all the digits of a too large number, so
  // trailing junk is refused either way.
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (ec != std::errc()) return std::nullopt;
  return value;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

RangeAnswer answer_range(std::optional<std::string_view> header, std::uint64_t size, std::uint64_t max_length) {
  RangeAnswer whole;
  if (!header) return whole;
  std::string_view h = trim(*header);
  if (h.substr(0, 6) != "bytes=") return whole;
  h = trim(h.substr(6));
  if (h.find(',') != std::string_view::npos) return whole;
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view first_text = trim(h.substr(0, dash));
  std::string_view last_text = trim(h.substr(dash + 1));
  RangeAnswer answer{RangeOutcome::Partial, {}};
  if (first_text.empty()) {
    auto suffix = number(last_text);
    if (!suffix) return whole;
    if (*suffix == 0 || size == 0) return {RangeOutcome::Unsatisfiable, {}};
    // For 1000 bytes, a suffix of 200 gives 800 to 999, and one of 5000 gives 0 to 999.
    answer.range.first = *suffix >= size ? 0 : size - *suffix;
    answer.range.last = size - 1;
    return answer;
  }
  auto first = number(first_text);
  if (!first) return whole;
  // Also catches an empty file, so size - 1 below cannot wrap.
  if (*first >= size) return {RangeOutcome::Unsatisfiable, {}};
  answer.range.first = *first;
  if (last_text.empty()) {
    answer.range.last = size - 1;
    return answer;
  }
  auto last = number(last_text);
  if (!last || *last < *first) return whole;
  answer.range.last = std::min(*last, size - 1);
  // With a cap of 100, 0-999 becomes 0 to 99; a cap of 0 sets no limit.
  if (max_length > 0 && answer.range.last - answer.range.first + 1 > max_length) {
    answer.range.last = answer.range.first + max_length - 1;
  }
  return answer;
}

}  // namespace qv::shell
