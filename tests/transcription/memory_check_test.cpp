// The memory checks' thresholds and texts, the meminfo reader and the watchdog's single action.
#include <gtest/gtest.h>

#include "app/support/log.hpp"
#include "model_fixtures.hpp"
#include "transcription/memory_check.hpp"

namespace qv {
namespace {

using test::kGiB;

// Held as a std::string so that string literals can be joined to it with +. Each full refusal text
// in the first test ends with it.
const std::string kAdvice(MEMORY_ADVICE);

// Builds a new MemoryReading for each call, so a case cannot see figures left by the one before
// it.
Status check(std::uint64_t total, std::uint64_t available, MemoryCheckOptions options) {
  MemoryReading reading(test::fixed_memory(total, available));
  return check_transcription_memory(reading, options);
}

TEST(MemoryCheck, ThresholdsAndTexts) {
  // load3 and load2 differ only in the recommended amount, so the same free memory can fail one
  // and pass the other. anyway drops the recommendation, and critical asks for the floor alone.
  const MemoryCheckOptions load3{.critical_only = false, .allow_low_memory = false, .recommended_bytes = 3 * kGiB};
  const MemoryCheckOptions load2{.critical_only = false, .allow_low_memory = false, .recommended_bytes = 2 * kGiB};
  const MemoryCheckOptions anyway{.critical_only = false, .allow_low_memory = true, .recommended_bytes = 3 * kGiB};
  const MemoryCheckOptions critical{.critical_only = true};
  const std::string floor_03 = "Not enough available RAM for transcription. 0.3 GiB is available; 0.5 GiB is needed to "
                               "continue safely. " + kAdvice;
  // Both figures read 0.5 because the text keeps one decimal: a single byte under the floor is
  // refused, yet rounds up to the floor itself.
  const std::string floor_05 = "Not enough available RAM for transcription. 0.5 GiB is available; 0.5 GiB is needed to "
                               "continue safely. " + kAdvice;
  const std::string recommend = "Startup memory check blocked transcription. 2.5 GiB is available; 3.0 GiB is "
                                "recommended before loading. You can choose Load model anyway for this attempt; "
                                "critical-memory protection stays on. " + kAdvice;
  const std::string unreadable = "Could not check available RAM for transcription. " + kAdvice;
  // The floor is inclusive and comes first: 0.3 GiB gets the floor text under load3 and under
  // anyway. Above it the recommendation decides: 2.5 GiB is short of load3's 3.0 but enough for
  // load2's 2.0, and passes under anyway and critical. A total of 0, or more available than total
  // (5 of 4 GiB), counts as unreadable and is refused under the most lenient options too.
  struct Case {
    std::uint64_t total, available;
    MemoryCheckOptions options;
    std::string refusal;  // empty: passes
  } cases[] = {
      {16 * kGiB, CRITICAL_FREE_MEMORY, critical, ""},
      {16 * kGiB, CRITICAL_FREE_MEMORY - 1, critical, floor_05},
      {16 * kGiB, 3 * kGiB / 10, load3, floor_03},
      {16 * kGiB, 3 * kGiB / 10, anyway, floor_03},
      {16 * kGiB, 5 * kGiB / 2, load3, recommend},
      {16 * kGiB, 5 * kGiB / 2, anyway, ""},
      {16 * kGiB, 5 * kGiB / 2, load2, ""},
      {16 * kGiB, 5 * kGiB / 2, critical, ""},
      {0, 0, anyway, unreadable},
      {4 * kGiB, 5 * kGiB, critical, unreadable},
  };
  for (const auto& c : cases) {
    auto result = check(c.total, c.available, c.options);
    if (c.refusal.empty()) {
      EXPECT_TRUE(result) << c.available << ": " << result.error();
    } else {
      // Must be fatal: the lines after it read error(), which only a failed result holds.
      ASSERT_FALSE(result) << c.available;
      EXPECT_EQ(result.error(), c.refusal);
      // Ties the two functions together: a refusal text changed in one place only would no longer
      // be recognised as a memory error.
      EXPECT_TRUE(is_memory_error(result.error()));
    }
  }
  // A source that cannot be read leaves the figures at 0.
  MemoryReading broken([] { return std::optional<MemoryFigures>(); });
  // allow_low_memory lifts the recommendation, not the need for figures: with none to judge by,
  // the check refuses.
  EXPECT_EQ(check_transcription_memory(broken, anyway).error(), unreadable);
}

TEST(MemoryCheck, RecognisesMemoryTextsOnlyWithTheirFullStop) {
  // The text is searched for anywhere in the message, since the engine and the transcriber put
  // their own prefixes before it and figures follow it.
  EXPECT_TRUE(is_memory_error("Parakeet transcription failed: inference error: Not enough available RAM for "
                              "transcription. 0.3 GiB is available"));
  EXPECT_TRUE(is_memory_error("x Startup memory check blocked transcription. y"));
  EXPECT_FALSE(is_memory_error("Not enough available RAM for transcription"));
  EXPECT_FALSE(is_memory_error("Parakeet transcription failed: inference error: Invalid Parakeet TDT logits"));
}

TEST(MemoryCheck, ReadsMeminfo) {
  // The padding after the colon varies, and MemFree must not be taken for MemAvailable: it would
  // give 1 kB here. A kB in this file is 1024 bytes.
  auto figures = parse_meminfo("MemTotal:       16318480 kB\nMemFree:  1 kB\nMemAvailable:    8123456 kB\n");
  ASSERT_TRUE(figures);
  EXPECT_EQ(figures->total, 16318480ull * 1024);
  EXPECT_EQ(figures->available, 8123456ull * 1024);
  // Both fields are needed; a missing or non-numeric one gives no figures rather than a zero.
  EXPECT_FALSE(parse_meminfo("MemTotal: 100 kB\n"));
  EXPECT_FALSE(parse_meminfo("MemTotal: x kB\nMemAvailable: 1 kB\n"));
  // The machine's own figures are usable.
  auto own = system_memory_source()();
  ASSERT_TRUE(own);
  EXPECT_GT(own->total, 0u);
  // More available than total would make the check call the reading unreadable.
  EXPECT_LE(own->available, own->total);
}

TEST(MemoryWatchdog, StopsOnceOnTheFirstFailedCheck) {
  StopChannel stop;
  MemoryStopReason reason;
  int terminations = 0;
  int reads = 0;
  MemoryReading reading([&]() -> std::optional<MemoryFigures> {
    ++reads;
    // 100 MiB is about 0.098 GiB, below the floor, and shows as 0.1 in the reason.
    return MemoryFigures{16 * kGiB, 100ull << 20};
  });
  log::Capture capture;
  // Runs on the test's own thread and nobody sends a stop, so it returns only because the failed
  // check ends the loop.
  watch_transcription_memory(
      stop, reading,
      [&]() -> std::optional<std::string> {
        ++terminations;
        // A returned text means the termination itself failed. It is logged as a warning and not
        // tried again, and the stop reason is still set.
        return "refused";
      },
      reason, std::chrono::milliseconds(1));
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(terminations, 1);
  ASSERT_TRUE(reason.get());
  EXPECT_TRUE(reason.get()->starts_with("Not enough available RAM for transcription. 0.1 GiB is available"));
  EXPECT_TRUE(capture.contains(log::Level::Warn, "quorvane::transcription_memory",
                               "Could not terminate low-memory inference: refused"));
}

TEST(MemoryWatchdog, AStopBeforeTheIntervalEndsWithoutChecking) {
  StopChannel stop;
  MemoryStopReason reason;
  int reads = 0;
  MemoryReading reading([&]() -> std::optional<MemoryFigures> {
    ++reads;
    return std::nullopt;
  });
  // Sent before the watch starts, so the channel has to remember it. With a 10 s interval, a
  // forgotten stop would show as a long wait and then a read.
  stop.send();
  watch_transcription_memory(stop, reading, [] { return std::optional<std::string>(); }, reason,
                             std::chrono::milliseconds(10'000));
  EXPECT_EQ(reads, 0);
  EXPECT_FALSE(reason.get());
}

}  // namespace
}  // namespace qv
