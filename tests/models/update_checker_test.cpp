// The update checker against a real HTTPS update service on the loopback interface.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "models/update_checker.hpp"
#include "shell/app_config.hpp"
#include "tests/models/https_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::read_file;
using test::write_file;

constexpr const char* kPath = "/api/app-version";

// GoogleTest builds a new fixture for each test, so each one gets its own server, folder and
// clock, and no rule or cache file carries over.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.origin = server.origin();
    env.ca_file = server.ca_file().string();
    env.cache_path = tmp / "config/quorvane/update_check.json";
    // This callback and the next read the fixture's members when called, so a test can change
    // `packaged` or `now` after SetUp and the next call sees it. Capturing the values would freeze
    // them.
    env.packaged_install = [this] { return packaged; };
    env.now_seconds = [this] { return now; };
  }
  void publish(const std::string& body) { server.set_rule(kPath, {{"body", body}}); }
  Json cache() const { return Json::parse(read_file(env.cache_path)); }

  test::LoopbackHttpsServer server;
  test::TempDir tmp;
  UpdateEnvironment env;
  bool packaged = false;
  std::optional<std::uint64_t> now = 1'800'000'000;
};

TEST_F(UpdateTest, TheServiceAnswerIsComparedAndCached) {
  struct Case {
    const char* published;
    bool newer;
  };
  // Pieces compare as numbers, not as text: 0.3.10 is newer than the running 0.3.4 because 10 > 4,
  // although "1" sorts before "4". 0.2.99 is older because the second piece already decides.
  // 00.3.5 counts as 0.3.5, yet status and cache keep the text as published.
  for (const Case& c : {Case{"0.3.10", true}, Case{"1.0.0", true}, Case{"0.3.4", false}, Case{"0.3.3", false},
                        Case{"0.2.99", false}, Case{"00.3.5", true}}) {
    SCOPED_TRACE(c.published);
    publish(Json{{"version", c.published}, {"description", "Faster exports"}, {"extra", 1}}.dump());
    auto status = check_for_update(env);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->update_available, c.newer);
    EXPECT_EQ(status->latest_version, c.published);
    EXPECT_EQ(status->description, "Faster exports");
    EXPECT_EQ(status->current_version, "0.3.4");
    EXPECT_FALSE(status->managed_by_store);
    // Compared byte for byte, which pins the key order, the two-space indent and the absence of a
    // final newline. The unknown key `extra` must not get in, and last_checked comes from the
    // fixture's clock.
    EXPECT_EQ(read_file(env.cache_path), "{\n  \"latest_version\": \"" + std::string(c.published) +
                                             "\",\n  \"description\": \"Faster exports\",\n  \"last_checked\": 1800000000\n}");
    // This answer comes from the cache just written and has to agree with the live check.
    EXPECT_EQ(current_update_status(env).update_available, c.newer);
  }
  auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].path, "/api/app-version?platform=linux&arch=x86_64");
}

TEST_F(UpdateTest, AReplyWithoutDescriptionCachesNull) {
  publish(R"({"version":"0.4.0"})");
  auto status = check_for_update(env);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->description, "");
  // A missing description is null on disk but an empty string in the status, so whoever shows the
  // status has no null case.
  EXPECT_TRUE(cache()["description"].is_null());
}

TEST_F(UpdateTest, OnlyTheKeysReadMayNotBeRepeated) {
  // Keys the checker ignores may hold anything, repeated keys included.
  publish(R"({"version":"0.4.0","notes":{"en":"a","en":"b"},"extra":1,"extra":2,"list":[{"k":1,"k":2}]})");
  auto status = check_for_update(env);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->latest_version, "0.4.0");
  EXPECT_EQ(status->description, "");

  // A repeated `version` or `description` is refused outright instead of one of the two values
  // being picked.
  for (const char* reply : {R"({"version":"0.4.0","version":"0.5.0"})",
                            R"({"version":"0.4.0","description":"a","description":"b"})"}) {
    SCOPED_TRACE(reply);
    publish(reply);
    auto repeated = check_for_update(env);
    ASSERT_FALSE(repeated);
    EXPECT_TRUE(repeated.error().starts_with("Invalid update response: duplicate field `")) << repeated.error();
  }
}

TEST_F(UpdateTest, BadAnswersFailAndLeaveTheCacheAlone) {
  // The cache starts with real content so that a failed check which rewrote, emptied or deleted it
  // would show in the byte comparison below.
  write_file(env.cache_path, R"({"latest_version":"0.3.5","description":null,"last_checked":5})");
  const std::string before = read_file(env.cache_path);
  struct Case {
    Json rule;
    std::string error;  // the whole text, or its start when it ends in ": "
  };
  const std::vector<Case> cases = {
      {{{"body", R"({"version":"1.0"})"}}, "The release channel returned an invalid version"},
      {{{"body", R"({"version":"v0.4.0"})"}}, "The release channel returned an invalid version"},
      {{{"body", R"({"version":"0.4.0-beta"})"}}, "The release channel returned an invalid version"},
      {{{"body", R"({"description":"no version"})"}}, "Invalid update response: missing field `version`"},
      {{{"body", R"({"version":4})"}}, "Invalid update response: "},
      {{{"body", "<html>maintenance</html>"}}, "Invalid update response: "},
      {{{"body", "[\"0.4.0\"]"}}, "Invalid update response: "},
      {{{"mode", "status"}, {"status", 500}}, "Could not check for updates: HTTP 500 Internal Server Error"},
      {{{"mode", "status"}, {"status", 404}}, "Could not check for updates: HTTP 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule.dump());
    server.set_rule(kPath, c.rule);
    auto status = check_for_update(env);
    ASSERT_FALSE(status);
    // Fixed messages are compared whole. Where varying detail follows, only the prefix is
    // compared, and the size check makes sure some detail is there.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(status.error().starts_with(c.error)) << status.error();
      EXPECT_GT(status.error().size(), c.error.size());
    } else {
      EXPECT_EQ(status.error(), c.error);
    }
    EXPECT_EQ(read_file(env.cache_path), before);
  }
}

TEST_F(UpdateTest, TransportFailuresNameTheirPhase) {
  env.ca_file.clear();  // an unknown certificate is never accepted
  auto untrusted = check_for_update(env);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with("Could not check for updates: ")) << untrusted.error();
  EXPECT_FALSE(fs::exists(env.cache_path));

  env.ca_file = server.ca_file().string();
  env.timeout_ms = 1000;
  // The stall of 5 seconds outlasts the timeout of 1000 ms. It counts as a bad response, unlike
  // the refused certificate above, which fails with the prefix for a check that could not be made.
  server.set_rule(kPath, {{"body", R"({"version":"0.4.0"})"}, {"stall_after", 5}, {"stall_seconds", 5}});
  auto stalled = check_for_update(env);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().starts_with("Invalid update response: ")) << stalled.error();

  // Without an origin there is nothing to connect to, hence a third prefix. The cache must still
  // be absent after all three failures.
  env.origin.clear();
  auto none = check_for_update(env);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "Could not start the update check: this build has no update service address (models/download_sources.json)");
  EXPECT_FALSE(fs::exists(env.cache_path));
}

TEST_F(UpdateTest, ThePackageManagerCaseMakesNoRequestAndTouchesNoFile) {
  packaged = true;
  // The live check and the cached status must give the same answer here, with the running version
  // reported as the latest.
  for (const UpdateStatus& s : {*check_for_update(env), current_update_status(env)}) {
    EXPECT_FALSE(s.update_available);
    EXPECT_EQ(s.latest_version, "0.3.4");
    EXPECT_EQ(s.description, "Updates are installed by your system's package manager.");
    EXPECT_TRUE(s.managed_by_store);
  }
  // A missing cache would otherwise make a check due, so the package manager case has to win over
  // it.
  EXPECT_FALSE(update_check_due(env));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(env.cache_path));
}

TEST_F(UpdateTest, TheCheckIsDueEveryThreeDays) {
  EXPECT_TRUE(update_check_due(env));  // no cache
  struct Case {
    std::string cache;
    bool due;
  };
  const std::uint64_t t = *now;
  // Three days are 3 * 86,400 = 259,200 seconds, and the limit itself is due: with t =
  // 1,800,000,000 a check made at 1,799,740,800 is due again, one made a second later is not.
  // Doubled braces are how fmt writes a literal brace. A cache that yields no usable moment, be it
  // broken JSON, a string, a repeated key or a negative number, makes a check due.
  const std::vector<Case> cases = {
      {fmt::format(R"({{"last_checked":{}}})", t - 259'200), true},
      {fmt::format(R"({{"last_checked":{}}})", t - 259'199), false},
      {fmt::format(R"({{"last_checked":{}}})", t), false},
      // Later than now: the clock was set back, the cached moment proves nothing.
      {fmt::format(R"({{"last_checked":{}}})", t + 10), true},
      {R"({"latest_version":"0.9"})", true},
      {"not json", true},
      {R"({"last_checked":"yesterday"})", true},
      {R"({"last_checked":5,"last_checked":5})", true},
      {R"({"last_checked":-5})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cache);
    write_file(env.cache_path, c.cache);
    EXPECT_EQ(update_check_due(env), c.due);
  }
  // With no current time the age cannot be worked out, so the answer is no, however old the cached
  // moment is.
  now = std::nullopt;  // a clock before 1970
  write_file(env.cache_path, R"({"last_checked":5})");
  EXPECT_FALSE(update_check_due(env));
}

TEST_F(UpdateTest, TheCachedStatusNeedsNoNetwork) {
  UpdateStatus none = current_update_status(env);
  EXPECT_EQ(none.latest_version, "0.3.4");
  EXPECT_EQ(none.description, "");
  EXPECT_FALSE(none.update_available);

  // "0.9" has two pieces and does not parse as a version, so it cannot count as newer, but it is
  // still reported as cached. The missing last_checked makes a check due.
  write_file(env.cache_path, R"({"latest_version":"0.9"})");
  UpdateStatus odd = current_update_status(env);
  EXPECT_EQ(odd.latest_version, "0.9");
  EXPECT_FALSE(odd.update_available);
  EXPECT_TRUE(update_check_due(env));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdateTest, TheBackgroundCheckTellsThePageOnlyOfANewerVersion) {
  test::RecordingShell shell;
  publish(R"({"version":"0.3.4"})");
  startup_update_check(shell, env);
  EXPECT_TRUE(shell.events_named("update-available").empty());
  EXPECT_EQ(server.requests().size(), 1u);

  // Published before the call that must not fetch it: a request sent too early would raise the
  // count checked below.
  publish(R"({"version":"0.5.0","description":"New"})");
  startup_update_check(shell, env);  // not due: checked a moment ago
  EXPECT_EQ(server.requests().size(), 1u);

  *now += 259'200;
  startup_update_check(shell, env);
  auto sent = shell.events_named("update-available");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].main_only);
  EXPECT_EQ(sent[0].payload,
            R"({"update_available":true,"latest_version":"0.5.0","description":"New","current_version":"0.3.4","managed_by_store":false})");

  // A failed check is dropped without a trace and stays due.
  *now += 259'200;
  server.set_rule(kPath, {{"mode", "status"}, {"status", 503}});
  startup_update_check(shell, env);
  EXPECT_EQ(shell.events_named("update-available").size(), 1u);
  // The failure leaves last_checked at 1,800,259,200 while the clock stands at 1,800,518,400,
  // exactly 259,200 later.
  EXPECT_TRUE(update_check_due(env));
}

TEST(ParseVersion, OnlyThreePiecesOfDigits) {
  EXPECT_EQ(parse_version("01.2.3"), (ReleaseVersion{1, 2, 3}));
  // The largest 64-bit value is accepted; one more, in the list below, must be rejected and not
  // wrap round to 0.
  EXPECT_EQ(parse_version("18446744073709551615.0.0"), (ReleaseVersion{18446744073709551615ull, 0, 0}));
  for (const char* bad : {"1.0", "1.2.3.4", "1.2.3.", ".1.2", "v1.2.3", " 1.2.3", "1.2.3 ", "1.2.3-beta", "1..3",
                          "18446744073709551616.0.0", "", "1.2.+3"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
  EXPECT_LT(*parse_version("0.3.4"), *parse_version("0.3.10"));
}

TEST(UpdateCachePath, LivesInTheRoamingFolder) {
  test::TempHome home;
  EXPECT_EQ(update_cache_path(), home.roaming_data() / "quorvane/update_check.json");
  // The version is held in two constants, and this fails when only one of them is raised.
  EXPECT_EQ(kCurrentVersion, std::string_view(shell::kAppVersion));
}

}  // namespace
}  // namespace qv
