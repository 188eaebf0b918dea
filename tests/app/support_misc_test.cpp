/*
 * Checks the clock, random, log and thread pool helpers. The pool tests prove scheduling promises:
 * blocking tasks overlap, a waiting caller runs work that no thread has taken, and a task runs
 * once. They depend on atomics and on tasks that hold their thread until a condition is met, so
 * the order of release and wait in them matters.
 */
#include <pthread.h>

#include <atomic>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "app/support/clock.hpp"
#include "app/support/log.hpp"
#include "app/support/pools.hpp"
#include "app/support/random.hpp"
#include "tests/support/test_support.hpp"

namespace qv {
namespace {

TEST(Clock, Rfc3339RoundTripsInUtcWithNumericOffset) {
  using namespace std::chrono;
  auto t = system_clock::time_point(seconds(1'700'000'000) + milliseconds(250));
  EXPECT_EQ(clock::rfc3339(t), "2023-11-14T22:13:20.250+00:00");
  EXPECT_EQ(clock::rfc3339(system_clock::time_point(seconds(1'700'000'000))), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(clock::parse_rfc3339("2023-11-14T22:13:20.250+00:00"), t);
  // A fraction of .25 means 250 ms, and the offset is subtracted: 00:13:20 at +02:00 is 22:13:20
  // UTC on the day before.
  EXPECT_EQ(clock::parse_rfc3339("2023-11-15T00:13:20.25+02:00"), t);
  EXPECT_EQ(clock::parse_rfc3339("2023-11-14T22:13:20.250Z"), t);
  EXPECT_FALSE(clock::parse_rfc3339("2023-11-14 garbage"));
}

TEST(Random, UuidV4Shape) {
  // The third group starts with the version digit 4, and the fourth with 8, 9, a or b, the variant
  // bits of RFC 4122.
  std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = random::uuid_v4();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  auto name = random::random_chars(6, "ab");
  EXPECT_EQ(name.size(), 6u);
  EXPECT_EQ(name.find_first_not_of("ab"), std::string::npos);
}

TEST(Log, LineFormatAndCapture) {
  using namespace std::chrono;
  log::Record r{log::Level::Warn, "quorvane::meeting", "Hello", system_clock::time_point(seconds(1'700'000'000))};
  EXPECT_EQ(log::format_line(r), "[2023-11-14][22:13:20][WARN][quorvane::meeting] Hello");
  log::Capture capture;
  log::info("quorvane", "value {}", 3);
  log::debug("quorvane", "hidden");
  EXPECT_TRUE(capture.contains(log::Level::Info, "quorvane", "value 3"));
  EXPECT_EQ(capture.count(log::Level::Debug), 1u);
}

TEST(Pools, BlockingPoolRunsWaitingTasksSideBySide) {
  ThreadPool pool(0, 8, "test-pool");
  std::atomic<int> inside{0}, peak{0};
  for (int i = 0; i < 4; ++i) {
    pool.post([&] {
      int now = ++inside;
      int p = peak.load();
      // Raises peak to now if it is lower. A failed exchange reloads p, so the loop ends once
      // another task has stored a value at least as high.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      // Each task stays until all four are inside: a pool that ran them one after another would
      // only get there by the bound.
      test::eventually([&] { return peak.load() == 4; }, std::chrono::seconds(20));
      --inside;
    });
  }
  pool.wait_idle();
  EXPECT_EQ(peak.load(), 4);
}

TEST(Pools, WaitingForAPoolTaskNeverNeedsAFreeThread) {
  ThreadPool pool(1, 1, "test-pool");
  std::atomic<bool> release{false};
  pool.post([&] {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  // The only pool thread is busy: the waiting caller runs the work itself.
  std::thread::id ran_on;
  PoolTask task(pool, [&] { ran_on = std::this_thread::get_id(); });
  // Must run the work on this thread: the pool's thread is held until release is set, so waiting
  // for it would hang.
  task.wait();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  // Has to come before wait_idle, which could not return while the first task still loops.
  release = true;
  // A free pool thread takes the work up; waiting then waits for it to finish.
  std::atomic<int> runs{0};
  {
    // The work outlasts the short sleep below, so the scope usually ends while it runs. The
    // destructor must then wait, as the lambda uses runs by reference.
    PoolTask taken(pool, [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++runs;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(runs.load(), 1);
  pool.wait_idle();
  // Still 1 once the pool is idle: the work was not run a second time from the queue.
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(Pools, WorkRunsOnAThreadWithTheAskedStack) {
  size_t stack = 0;
  std::thread::id worker;
  auto done = run_on_thread_with_stack(
      8 * 1024 * 1024,
      [&] {
        // Reads the attributes of the running thread, so the size is the one really in force.
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
        worker = std::this_thread::get_id();
      },
      "no thread");
  ASSERT_TRUE(done);
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_NE(worker, std::this_thread::get_id());
}

}  // namespace
}  // namespace qv
