#pragma once
// The Range header of an asset request ("bytes=first-last", "bytes=first-", "bytes=-suffix").
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::shell {

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

enum class RangeOutcome { Whole, Partial, Unsatisfiable };

struct RangeAnswer {
  RangeOutcome outcome = RangeOutcome::Whole;
  ByteRange range;
};

// How to answer a request for a file of `size` bytes. A missing or unreadable header (or one
// with several ranges) asks for the whole file; positions too large for 64 bits count as past
// the end. A partial answer is capped at `max_length`
// bytes when the request names its last byte.
RangeAnswer answer_range(std::optional<std::string_view> header, std::uint64_t size, std::uint64_t max_length);

}  // namespace qv::shell
