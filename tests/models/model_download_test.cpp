// Resumable downloads against a real HTTPS server on the loopback interface.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <mutex>
#include <thread>

#include "app/support/log.hpp"
#include "models/model_download.hpp"
#include "tests/models/https_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::read_file;
using test::write_file;

// Runs download_with_resume against a loopback HTTPS server and checks the outcome, the files left
// on disk, the requests the server recorded and the captured log lines. The fixture serves one
// body of 300,000 bytes, and fetch() builds a target for it. Tests bend the server's answer with a
// rule, seed a partial file or change the options before they call fetch(). Rules, requests and
// files outlive a single fetch, so tests with several rounds reset what the next round depends on.
// Progress reports collect in a vector behind a mutex and are read as a copy.
constexpr const char* kTarget = "quorvane::model_manager";

// One progress report. A total of 0 means the server gave no length.
struct Event {
  std::uint64_t downloaded, total;
};

class DownloadTest : public ::testing::Test {
 protected:
  // The CA file is what makes the client accept the test certificate. The timeout of 1.5 seconds
  // bounds how long the stalled transfer below takes to fail.
  void SetUp() override {
    body = test::pattern_bytes(300'000);
    server.serve("/files/model.bin", body);
    options.ca_file = server.ca_file().string();
    options.no_data_timeout_ms = 1500;
  }
  fs::path destination() const { return tmp / "model.bin"; }
  fs::path partial() const { return tmp / "model.bin.partial"; }

  // Without a digest the real one of the body is used, so leaving the argument out still asks for
  // verification. To provoke a mismatch a test must pass a wrong digest.
  DownloadOutcome fetch(std::optional<std::string> digest = std::nullopt, const std::string& path = "/files/model.bin") {
    DownloadTarget target;
    target.source = server.url(path);
    target.destination = destination();
    target.model_id = "test-model";
    target.sha256 = digest ? digest : std::optional<std::string>(test::sha256_hex(body));
    // The flag is shared with the fixture, so another thread can set it while the download runs.
    target.cancel = cancel;
    target.progress = [this](std::uint64_t d, std::uint64_t t) {
      std::lock_guard lock(mutex);
      events.push_back({d, t});
    };
    return download_with_resume(target, options);
  }
  // Returns a copy made under the lock, so callers can loop over it without holding the mutex.
  std::vector<Event> seen() {
    std::lock_guard lock(mutex);
    return events;
  }

  test::LoopbackHttpsServer server;
  test::TempDir tmp;
  std::string body;
  HttpsOptions options;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex;
  std::vector<Event> events;
};

TEST_F(DownloadTest, AFreshDownloadIsVerifiedAndMovedIntoPlace) {
  log::Capture logs;
  auto done = fetch();
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(read_file(destination()), body);
  EXPECT_FALSE(fs::exists(partial()));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].range, "");
  ASSERT_FALSE(seen().empty());
  // The last report must reach the full size, otherwise a progress display would stop short of the
  // end.
  EXPECT_EQ(seen().back().downloaded, body.size());
  EXPECT_EQ(seen().back().total, body.size());
  EXPECT_TRUE(logs.contains(log::Level::Info, kTarget, "Verifying SHA-256 checksum..."));
  EXPECT_TRUE(logs.contains(log::Level::Info, kTarget, "Checksum verified for model test-model"));
}

TEST_F(DownloadTest, AResumeHonouredByTheServerAppendsToThePartialFile) {
  // These are the true first 1000 bytes, so the digest matches only if the rest of the body lands
  // directly after them.
  write_file(partial(), body.substr(0, 1000));
  log::Capture logs;
  auto done = fetch();
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(read_file(destination()), body);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].range, "bytes=1000-");
  EXPECT_TRUE(logs.contains(log::Level::Info, kTarget, "Resuming download from 1000 bytes"));
  // A resumed download reports positions in the whole file: counting starts at 1000, and the total
  // is 300,000 rather than the 299,000 bytes still to come.
  for (const Event& e : seen()) {
    EXPECT_GE(e.downloaded, 1000u);
    EXPECT_EQ(e.total, body.size());
  }
}

TEST_F(DownloadTest, ServersThatDoNotResumeRestartFromByteZero) {
  struct Case {
    const char* mode;
    // 1 when the first answer already carries the whole body, 2 when that answer is unusable and
    // the file is asked for again.
    size_t requests;
    log::Level level;
    std::string logged;
  };
  // With ignore_range the full body is written from byte 0 within the same request. The other two
  // answers cannot be appended: one is a refusal, the other starts at byte 0 although byte 1000
  // was asked for.
  const std::vector<Case> cases = {
      {"ignore_range", 1, log::Level::Info, "Server doesn't support resume, restarting download"},
      {"refuse_range", 2, log::Level::Warn, "Server rejected resume at 1000 bytes; restarting model download"},
      {"wrong_range", 2, log::Level::Warn,
       "Server returned an unexpected Content-Range (bytes 0-299999/300000); restarting model download"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove(destination());
    server.clear_requests();
    server.set_rule("/files/model.bin", {{"mode", c.mode}});
    // Bytes that do not belong to the file: only a restart gives the right digest.
    write_file(partial(), std::string(1000, 'z'));
    log::Capture logs;
    auto done = fetch();
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(read_file(destination()), body);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_EQ(requests.front().range, "bytes=1000-");
    // With two requests the last one is the restart and has no Range header. With one, front and
    // back are the same request.
    EXPECT_EQ(requests.back().range, c.requests == 2 ? "" : "bytes=1000-");
    EXPECT_TRUE(logs.contains(c.level, kTarget, c.logged));
  }
}

TEST_F(DownloadTest, AnErrorStatusFailsAndKeepsThePartialFile) {
  // Written once, before the loop: later rounds find it only because each failure leaves it
  // untouched.
  write_file(partial(), body.substr(0, 1000));
  for (auto [status, text] : {std::pair{404, "Download failed: HTTP 404 Not Found"},
                              std::pair{503, "Download failed: HTTP 503 Service Unavailable"},
                              std::pair{599, "Download failed: HTTP 599 <unknown status code>"}}) {
    server.set_rule("/files/model.bin", {{"mode", "status"}, {"status", status}});
    auto done = fetch();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, text);
    EXPECT_FALSE(done.error().cancelled);
    EXPECT_EQ(read_file(partial()), body.substr(0, 1000));
    EXPECT_FALSE(fs::exists(destination()));
  }
}

TEST_F(DownloadTest, WithoutALengthTheTotalIsUnknown) {
  // Six delayed chunks of 50,000 bytes spread the body over time, which leaves room for the two or
  // more reports expected below.
  server.set_rule("/files/model.bin", {{"no_length", true}, {"chunk", 50'000}, {"delay", 0.12}});
  auto done = fetch();
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(read_file(destination()), body);
  ASSERT_GE(seen().size(), 2u);
  for (const Event& e : seen()) EXPECT_EQ(e.total, 0u);

  // An appended answer without a length counts the offset alone.
  fs::remove(destination());
  // Drops the reports of the first fetch, whose total of 0 would fail the last loop.
  events.clear();
  write_file(partial(), body.substr(0, 1000));
  ASSERT_TRUE(fetch());
  for (const Event& e : seen()) EXPECT_EQ(e.total, 1000u);
}

TEST_F(DownloadTest, AStalledOrCutTransferFailsAndTheNextAttemptResumes) {
  // A stall ends through the no-data timeout, a cut through the body ending early. Both must count
  // as failures, not as cancellations.
  for (Json rule : {Json{{"stall_after", 40'000}}, Json{{"cut_after", 40'000}}}) {
    SCOPED_TRACE(rule.dump());
    fs::remove(destination());
    fs::remove(partial());
    server.clear_requests();
    server.set_rule("/files/model.bin", rule);
    auto done = fetch();
    ASSERT_FALSE(done);
    EXPECT_FALSE(done.error().cancelled);
    EXPECT_FALSE(done.error().text.empty());
    // Every byte received before the failure has to be on disk, because the next request starts at
    // the file's size.
    EXPECT_EQ(fs::file_size(partial()), 40'000u);

    // Removes the rule but not the recorded requests, so back() below is the request of the second
    // attempt.
    server.set_rules(Json::object());
    auto again = fetch();
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(read_file(destination()), body);
    EXPECT_EQ(server.requests().back().range, "bytes=40000-");
  }
}

TEST_F(DownloadTest, AWrongDigestDeletesThePartialFile) {
  // Has the length of a SHA-256 digest in hex, so the failure comes from the comparison and not
  // from a malformed value.
  const std::string expected(64, 'a');
  auto done = fetch(expected);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text, "Checksum mismatch for model test-model: expected " + expected + ", got " +
                                   test::sha256_hex(body));
  // If the bad bytes stayed, the next attempt would resume after them and fail its check again.
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(destination()));
}

TEST_F(DownloadTest, ABodyLongerThanTheFileIsStoppedAndDeleted) {
  // The body never ends (no length, filler after the file): the download stops at the known size.
  server.set_rule("/files/model.bin", {{"no_length", true}, {"endless", true}, {"chunk", 65536}});
  // Built by hand because fetch() sets no max_bytes. It also leaves the progress callback empty.
  DownloadTarget target;
  target.source = server.url("/files/model.bin");
  target.destination = destination();
  target.model_id = "test-model";
  target.sha256 = test::sha256_hex(body);
  target.cancel = cancel;
  target.max_bytes = body.size();
  auto done = download_with_resume(target, options);
  ASSERT_FALSE(done);
  EXPECT_FALSE(done.error().cancelled);
  EXPECT_EQ(done.error().text, "Download failed: the server sent more than the 300000 bytes of model.bin");
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(destination()));

  // A resumed file counts its partial bytes, and a body of exactly the size is accepted.
  write_file(partial(), body.substr(0, 1000));
  server.set_rules(Json::object());
  auto again = download_with_resume(target, options);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(read_file(destination()), body);
  // 1000 bytes on disk plus 299,000 from the server make exactly the limit of 300,000, so the
  // limit itself is allowed.
  EXPECT_EQ(server.requests().back().range, "bytes=1000-");
}

TEST_F(DownloadTest, CancellationIsItsOwnOutcomeAndKeepsThePartialFile) {
  // The gate names a file that is not created, so the server stays paused after 20,000 bytes until
  // the client gives up.
  server.set_rule("/files/model.bin", {{"pause_after", 20'000}, {"gate", (tmp / "never").string()}});
  // Waits until the 20,000 bytes are on disk, which makes the size check below exact. The
  // existence test comes first because file_size throws on a missing file, and an exception
  // leaving a thread ends the process.
  std::thread canceller([this] {
    while (!fs::exists(partial()) || fs::file_size(partial()) < 20'000) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel->store(true);
  });
  log::Capture logs;
  auto done = fetch();
  // Joined before the first ASSERT: that macro returns from the test on failure, and destroying a
  // joinable thread calls std::terminate.
  canceller.join();
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().cancelled);
  EXPECT_EQ(done.error().text, "Download cancelled");
  EXPECT_EQ(fs::file_size(partial()), 20'000u);
  EXPECT_TRUE(logs.contains(log::Level::Info, kTarget, "Download cancelled for model: test-model"));
}

TEST_F(DownloadTest, AFullDiskFailsWithTheSystemsTextAndKeepsWhatWasWritten) {
  // By default this signal kills the process. When it is ignored, a write past the limit fails
  // with EFBIG, which is error 27 on Linux.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit limited = old;
  // Lowers just the soft limit, which an unprivileged process may raise again afterwards.
  limited.rlim_cur = 100'000;
  setrlimit(RLIMIT_FSIZE, &limited);
  auto done = fetch();
  // The limit holds for the whole process, so it is restored before an ASSERT can leave the test.
  setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text, "File too large (os error 27)");
  EXPECT_EQ(fs::file_size(partial()), 100'000u);
  EXPECT_FALSE(fs::exists(destination()));
}

TEST_F(DownloadTest, TheServerIsAlwaysVerifiedAndOnlyHttpsIsSpoken) {
  options.ca_file.clear();  // the system's authorities do not know the test certificate
  auto untrusted = fetch();
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().text.find("certificate"), std::string::npos) << untrusted.error().text;
  // The handshake fails before a body arrives, so there is nothing to store.
  EXPECT_FALSE(fs::exists(partial()));

  options.ca_file = server.ca_file().string();
  // The redirect leads from https to plain http and must end in failure, while the https redirect
  // further down is followed to the file.
  server.set_rule("/plain", {{"mode", "redirect"}, {"location", "http://127.0.0.1:1/files/model.bin"}});
  auto downgraded = fetch(std::nullopt, "/plain");
  ASSERT_FALSE(downgraded);
  EXPECT_FALSE(fs::exists(destination()));

  server.set_rule("/moved", {{"mode", "redirect"}, {"location", server.url("/files/model.bin")}});
  auto moved = fetch(std::nullopt, "/moved");
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_EQ(read_file(destination()), body);
}

TEST(PartialPath, NamesFollowTheSource) {
  // The destination has no extension here, yet the partial file ends in .tar.gz.partial: its name
  // matches the last part of the source address, its folder that of the destination.
  EXPECT_EQ(partial_path_for("https://h/parakeet-v3-int8.tar.gz", "/m/parakeet-v3-int8"),
            fs::path("/m/parakeet-v3-int8.tar.gz.partial"));
  EXPECT_EQ(partial_path_for("https://h/x/encoder-model.onnx.data", "/m/s/encoder-model.onnx.data"),
            fs::path("/m/s/encoder-model.onnx.data.partial"));
  // A destination ending in a slash has no file name, so there is no partial path, and
  // download_with_resume reports that as an error.
  EXPECT_FALSE(partial_path_for("https://h/a", "/m/"));
  DownloadTarget target;
  target.source = "https://h/a";
  target.destination = "/m/";
  auto done = download_with_resume(target, {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text, "Missing model filename");
}

}  // namespace
}  // namespace qv
