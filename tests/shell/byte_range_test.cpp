/*
 * Checks which Range headers get the whole file, which get a part of it, and which are refused as
 * lying beyond its end.
 */
#include <gtest/gtest.h>

#include "shell/byte_range.hpp"

namespace qv::shell {
namespace {

TEST(ByteRange, AnswersForAThousandByteFile) {
  struct Row {
    std::optional<std::string_view> header;
    RangeOutcome outcome;
    // Both ends are inclusive, and they are compared only when the outcome is Partial.
    uint64_t first, last;
  };
  const uint64_t size = 1000;
  // A malformed, reversed or multi-part range yields the whole file. An end past the file is
  // clipped to 999, and '-100' means the last 100 bytes, 900 to 999. Numbers too large for 64 bits
  // count as very large, not as malformed, so such an end still falls under the 256-byte cap.
  for (const Row& row : {
           Row{std::nullopt, RangeOutcome::Whole, 0, 0},
           Row{"bytes=0-", RangeOutcome::Partial, 0, 999},
           Row{"bytes=100-199", RangeOutcome::Partial, 100, 199},
           Row{"bytes=990-5000", RangeOutcome::Partial, 990, 999},
           Row{"bytes=-100", RangeOutcome::Partial, 900, 999},
           Row{"bytes=-5000", RangeOutcome::Partial, 0, 999},
           Row{"bytes=999-999", RangeOutcome::Partial, 999, 999},
           Row{"bytes=1000-", RangeOutcome::Unsatisfiable, 0, 0},
           Row{"bytes=-0", RangeOutcome::Unsatisfiable, 0, 0},
           Row{"bytes=200-100", RangeOutcome::Whole, 0, 0},
           Row{"bytes=0-1,5-9", RangeOutcome::Whole, 0, 0},
           Row{"items=0-10", RangeOutcome::Whole, 0, 0},
           Row{"bytes=abc-", RangeOutcome::Whole, 0, 0},
           Row{"bytes=0-99999999999999999999999", RangeOutcome::Partial, 0, 255},
           Row{"bytes=99999999999999999999999-", RangeOutcome::Unsatisfiable, 0, 0},
           Row{"bytes=-99999999999999999999999", RangeOutcome::Partial, 0, 999},
           Row{"bytes=1-2-3", RangeOutcome::Whole, 0, 0},
           // A bounded request is capped at 256 bytes; open-ended ones stream to the end.
           Row{"bytes=0-500", RangeOutcome::Partial, 0, 255},
       }) {
    RangeAnswer answer = answer_range(row.header, size, 256);
    SCOPED_TRACE(row.header ? std::string(*row.header) : "none");
    EXPECT_EQ(answer.outcome, row.outcome);
    if (row.outcome == RangeOutcome::Partial) {
      EXPECT_EQ(answer.range.first, row.first);
      EXPECT_EQ(answer.range.last, row.last);
    }
  }
  // An empty file has no first byte to serve, so even 'bytes=0-' cannot be met.
  EXPECT_EQ(answer_range("bytes=0-", 0, 256).outcome, RangeOutcome::Unsatisfiable);
}

}  // namespace
}  // namespace qv::shell
