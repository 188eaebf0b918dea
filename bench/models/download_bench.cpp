// Download-and-verify speed and memory against `curl` followed by `sha256sum` on the same file
// from the same loopback HTTPS server, and a resume after a cut connection.
//
// usage: download_bench [size MiB, default 1024] [resume size MB, default 2500] [rounds, default 3]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "models/file_digest.hpp"
#include "models/model_download.hpp"
#include "tests/models/https_fixture.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Writes `size` bytes in blocks of 1 MiB, with a shorter last block when the size is no multiple
// of that. 2,500,000,000 bytes make 2384 full blocks and one of 194,816 bytes; a size of 0 leaves
// an empty file.
void write_pattern_file(const fs::path& path, std::uint64_t size) {
  std::string block = qv::test::pattern_bytes(1 << 20, 3);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::uint64_t written = 0, n = 0; written < size; ++n) {
    // The block number overwrites the first eight bytes, the rest of the block stays as it is. A
    // resume that continued at the wrong MiB would therefore give another digest.
    std::memcpy(block.data(), &n, sizeof n);  // every MiB differs
    std::uint64_t part = std::min<std::uint64_t>(block.size(), size - written);
    out.write(block.data(), static_cast<std::streamsize>(part));
    written += part;
  }
}

// Result of one timed fetch. `max_rss_kib` is filled by `ours` only and stays 0 for the curl run,
// so memory figures exist for one side.
struct Run {
  double seconds = 0;
  long max_rss_kib = 0;
  bool ok = false;
};

// One download in a child process, so that its peak resident memory is its own.
Run ours(const qv::test::LoopbackHttpsServer& server, const std::string& path, const fs::path& destination,
         const std::string& digest) {
  // The clock starts before the fork, so the time holds the start of the child as well, just as
  // `theirs` includes starting a shell and two programs.
  auto start = Clock::now();
  pid_t pid = fork();
  // The child only downloads. The server object it inherited is a copy used for its URL and
  // certificate file; the parent's server answers the requests.
  if (pid == 0) {
    qv::DownloadTarget target;
    target.source = server.url(path);
    target.destination = destination;
    target.model_id = "bench";
    target.sha256 = digest;
    target.cancel = std::make_shared<std::atomic<bool>>(false);
    qv::HttpsOptions options;
    options.ca_file = server.ca_file().string();
    auto done = qv::download_with_resume(target, options);
    if (!done) std::fprintf(stderr, "download failed: %s\n", done.error().text.c_str());
    // `_exit` skips destructors and the stdio flush: the child must not tear down its copies of
    // the server and the temporary folder, nor print buffered text of the parent a second time.
    _exit(done ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  // `wait4` reports the usage of this one child, where `getrusage` with RUSAGE_CHILDREN would give
  // the largest peak among all the children so far. Linux counts `ru_maxrss` in KiB.
  wait4(pid, &status, 0, &usage);
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.max_rss_kib = usage.ru_maxrss;
  // A child ended by a signal has no exit code, so WIFEXITED is checked first and such a run
  // counts as failed.
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

Run theirs(const qv::test::LoopbackHttpsServer& server, const std::string& path, const fs::path& destination) {
  // `--fail` turns an HTTP error into a non-zero exit, and `&&` then skips the checksum, so status
  // 0 means that both steps ran through. The digest is computed but compared with nothing.
  std::string command = fmt::format("curl -sS --fail --cacert '{}' -o '{}' '{}' && sha256sum '{}' >/dev/null",
                                    server.ca_file().string(), destination.string(), server.url(path),
                                    destination.string());
  auto start = Clock::now();
  int status = std::system(command.c_str());
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.ok = status == 0;
  return run;
}

// Takes a copy, so the caller's order is kept. With an even number of values it answers the upper
// of the middle two: `v[2]` of four. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // The first size is in MiB (1024 gives 1,073,741,824 bytes), the resume size in units of
  // 1,000,000 bytes (2500 gives 2,500,000,000).
  const std::uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) << 20;
  const std::uint64_t resume_size = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2500) * 1'000'000ull;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;

  qv::test::LoopbackHttpsServer server;
  qv::test::TempDir out;

  // Speed and memory: the same file fetched and verified by both, alternating.
  write_pattern_file(server.root() / "big.bin", size);
  // A fixed 64 MiB file gives a second memory figure: if the peak grew with the file size, the two
  // printed values would be far apart.
  write_pattern_file(server.root() / "small.bin", 64 << 20);
  // The digests are taken before the rounds, so hashing the source file is in neither side's time.
  const std::string digest = *qv::sha256_hex_of_file(server.root() / "big.bin");
  const std::string small_digest = *qv::sha256_hex_of_file(server.root() / "small.bin");
  std::vector<double> our_times, their_times;
  long rss_big = 0, rss_small = 0;
  for (int i = 0; i < rounds; ++i) {
    Run a = ours(server, "/big.bin", out / "ours.bin", digest);
    Run b = theirs(server, "/big.bin", out / "theirs.bin");
    if (!a.ok || !b.ok) {
      std::fprintf(stderr, "a round failed\n");
      return 1;
    }
    our_times.push_back(a.seconds);
    their_times.push_back(b.seconds);
    rss_big = std::max(rss_big, a.max_rss_kib);
    // Both results are removed after each round, so the next one starts with no file at its
    // destination.
    fs::remove(out / "ours.bin");
    fs::remove(out / "theirs.bin");
  }
  Run small = ours(server, "/small.bin", out / "small.bin", small_digest);
  rss_small = small.max_rss_kib;
  fs::remove(out / "small.bin");
  fs::remove(server.root() / "small.bin");
  fs::remove(server.root() / "big.bin");
  std::printf("download and verify %llu MiB: ours %.2f s, curl + sha256sum %.2f s, ratio %.2f (medians of %d)\n",
              static_cast<unsigned long long>(size >> 20), median(our_times), median(their_times),
              median(our_times) / median(their_times), rounds);
  std::printf("peak resident memory: %ld KiB for %llu MiB, %ld KiB for 64 MiB\n", rss_big,
              static_cast<unsigned long long>(size >> 20), rss_small);

  // Resume: cut at 60 %, then a second attempt fetches only what is missing.
  write_pattern_file(server.root() / "resume.bin", resume_size);
  const std::string resume_digest = *qv::sha256_hex_of_file(server.root() / "resume.bin");
  // Divides before multiplying: 2,500,000,000 / 10 * 6 = 1,500,000,000 bytes.
  const std::uint64_t cut = resume_size / 10 * 6;
  server.set_rule("/resume.bin", {{"cut_after", cut}});
  // Earlier requests are dropped here, so that indexes 0 and 1 below belong to the two resume
  // attempts.
  server.clear_requests();
  // This attempt is meant to fail at the cut. Its result is printed but does not end the program;
  // the exit code depends on the second attempt.
  Run first = ours(server, "/resume.bin", out / "resume.bin", resume_digest);
  // An empty rule set lifts the cut, otherwise the second attempt would run under the same rule.
  // It uses the same destination and digest as the first.
  server.set_rules(qv::json::Json::object());
  Run second = ours(server, "/resume.bin", out / "resume.bin", resume_digest);
  auto sent = server.bodies_sent();
  auto requests = server.requests();
  // Each index is guarded by the size of its list, so an attempt that never reached the server
  // prints an empty range and 0 bytes.
  std::printf("resume of %llu bytes cut after %llu: first attempt %s, second %s (%.2f s); request ranges \"%s\", "
              "\"%s\"; bytes sent %llu then %llu (total %llu)\n",
              static_cast<unsigned long long>(resume_size), static_cast<unsigned long long>(cut),
              first.ok ? "succeeded" : "failed", second.ok ? "succeeded" : "failed", second.seconds,
              requests.size() > 0 ? requests[0].range.c_str() : "", requests.size() > 1 ? requests[1].range.c_str() : "",
              static_cast<unsigned long long>(sent.size() > 0 ? sent[0] : 0),
              static_cast<unsigned long long>(sent.size() > 1 ? sent[1] : 0),
              static_cast<unsigned long long>((sent.size() > 0 ? sent[0] : 0) + (sent.size() > 1 ? sent[1] : 0)));
  return second.ok ? 0 : 1;
}
