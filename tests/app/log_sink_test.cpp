/*
 * Tests the log sink through the file it writes: records logged before it exists, and the new
 * start of a file that has grown past its limit. The sink is shared by the whole process, so each
 * test installs its own and a guard removes it at the end.
 */
#include <algorithm>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "app/support/log.hpp"
#include "tests/support/test_support.hpp"

namespace qv {
namespace {
namespace fs = std::filesystem;

// Works through its destructor, so the sink goes away even when an ASSERT leaves the test early.
struct SinkGuard {
  ~SinkGuard() { log::remove_sink(); }
};

TEST(LogSink, EarlyRecordsAreWrittenOnceTheSinkExists) {
  SinkGuard guard;
  test::TempDir dir;
  const fs::path file = dir / "logs" / "quorvane.log";
  log::info("quorvane::settings", "before the sink");
  log::debug("quorvane", "never written");
  ASSERT_TRUE(log::install_sink({.log_file = file, .to_stdout = false}));
  log::warn("quorvane::meeting", "after the sink");
  const std::string text = test::read_file(file);
  const std::regex line(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[INFO\]\[quorvane::settings\] before the sink\n)"
                        R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[WARN\]\[quorvane::meeting\] after the sink\n)");
  EXPECT_TRUE(std::regex_search(text, line)) << text;
  EXPECT_EQ(text.find("never written"), std::string::npos);
}

TEST(LogSink, FileIsBegunAnewPastTheLimit) {
  SinkGuard guard;
  test::TempDir dir;
  const fs::path file = dir / "quorvane.log";
  ASSERT_TRUE(log::install_sink({.log_file = file, .to_stdout = false}));
  const std::string payload(999, 'x');
  std::uintmax_t largest = 0;
  int rotated_at = -1;
  // Sizes only grow until the file starts anew, so the first smaller size marks that record. The
  // bound of 3000 ends the loop if this never happens; rotated_at then stays -1 and the assertion
  // below fails.
  for (int i = 0; rotated_at < 0 && i < 3000; ++i) {
    log::info("quorvane", "{} {}", i, payload);
    std::uintmax_t size = fs::file_size(file);
    if (size < largest) rotated_at = i;
    largest = std::max(largest, size);
  }
  ASSERT_GT(rotated_at, 1900);
  EXPECT_GT(largest, log::kMaxLogFileBytes);
  // The file may pass the limit by one record at most. A line here has about 1044 bytes, 999 of
  // them payload, so 1100 leaves a little room.
  EXPECT_LE(largest, log::kMaxLogFileBytes + 1100);
  // The record that found the file outgrown begins the new file; nothing older remains.
  const std::string text = test::read_file(file);
  EXPECT_TRUE(text.starts_with("[")) << text.substr(0, 80);
  EXPECT_NE(text.find(fmt::format("] {} x", rotated_at)), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  // One entry in the folder means that no copy of the old file is kept.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace qv
