// Start-up and meeting-list time of a large library (10,000 meetings, 1,000,000 transcript
// segments), against the same meeting query run by the sqlite3 command-line program on the same
// file. A plain program:
//   library_bench [folder [--generate-only]]   (default: a new folder under /tmp, removed at the end)
// With --generate-only it only makes folder/meetings.sqlite3 (when missing) and stops: the real-app
// benchmark (bench/app/library_app_bench.py) starts the program on that library.
// The library is generated once per run; every figure is the median of several rounds.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/support/random.hpp"
#include "storage/meeting_database.hpp"
#include "storage/meeting_queries.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMeetings = 10'000;
constexpr int kSegmentsPerMeeting = 100;
constexpr int kRounds = 7;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool report(const std::string& error) {
  std::fprintf(stderr, "%s\n", error.c_str());
  return false;
}

bool generate(const fs::path& file) {
  auto opened = qv::open_meeting_database(file);
  if (!opened || opened->library_error) return false;
  qv::Database& db = opened->connection;
  auto tx = db.begin();
  if (!tx) return false;
  auto meeting = db.prepare(
      "INSERT INTO meetings (id, title, status, started_at, ended_at, duration_seconds, microphone_path, "
      "system_audio_path, mixed_audio_path, transcript, summary, action_items, local_notes, created_at, highlights) "
      "VALUES (?1, ?2, 'ready', ?3, ?3, 3600.0, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?3, ?11)");
  auto segment = db.prepare(
      "INSERT INTO transcript_segments (meeting_id, start_seconds, end_seconds, text, speaker) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!meeting || !segment) return report(meeting ? segment.error() : meeting.error());
  const std::string sentence = "We agreed to ship the release on Friday after the final review. ";
  for (int i = 0; i < kMeetings; ++i) {
    const std::string id = qv::random::uuid_v4();
    const std::string folder = fmt::format("/home/user/.local/share/quorvane/meetings/2026-01-01 {:05} Sync", i);
    std::string transcript;
    for (int s = 0; s < kSegmentsPerMeeting; ++s) transcript += sentence;
    meeting->reset();
    meeting->bind(1, id).bind(2, fmt::format("Weekly sync {}", i))
        .bind(3, fmt::format("2026-{:02}-{:02}T{:02}:{:02}:00+00:00", 1 + i % 12, 1 + i % 28, i % 24, i % 60))
        .bind(4, folder + "/microphone.wav").bind(5, folder + "/system-audio.wav").bind(6, folder + "/meeting.wav")
        .bind(7, transcript).bind(8, "- Ship on Friday").bind(9, "[\"Ship the release\"]")
        .bind(10, "{\"summary_prompt\":\"Saved note\"}").bind(11, "[12.0,30.5]");
    if (auto r = meeting->run(); !r) return report(r.error());
    for (int s = 0; s < kSegmentsPerMeeting; ++s) {
      segment->reset();
      segment->bind(1, id).bind(2, s * 20.0).bind(3, s * 20.0 + 19.5).bind(4, sentence)
          .bind(5, s % 2 ? std::optional<std::string>("You") : std::nullopt);
      if (auto r = segment->run(); !r) return report(r.error());
    }
  }
  if (auto r = tx->commit(); !r) return report(r.error());
  return true;
}

// The sqlite3 program run on the file with the meeting query, its output discarded. It is started
// with posix_spawn, which shares the memory instead of copying it: a fork would mark every page of
// this process's heap copy-on-write, and the next list would then take a fault for each page it
// writes, a cost the program itself, which does not fork between lists, never pays.
double cli_query_ms(const fs::path& file) {
  const std::string sql = fmt::format("SELECT {} FROM meetings ORDER BY started_at DESC", qv::kMeetingColumns);
  std::fflush(stdout);
  const auto start = Clock::now();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const char* args[] = {"sqlite3", file.c_str(), sql.c_str(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "sqlite3", &actions, nullptr, const_cast<char* const*>(args), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return ms_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const bool own_folder = argc < 2;
  const fs::path folder = own_folder ? fs::temp_directory_path() / ("qv-library-bench-" + qv::random::uuid_v4()) : fs::path(argv[1]);
  fs::create_directories(folder);
  const fs::path file = folder / "meetings.sqlite3";
  if (!fs::exists(file)) {
    const auto start = Clock::now();
    if (!generate(file)) {
      std::fprintf(stderr, "could not generate the library\n");
      return 1;
    }
    std::printf("generated %d meetings, %d segments, %.1f MB in %.1f s\n", kMeetings, kMeetings * kSegmentsPerMeeting,
                fs::file_size(file) / 1e6, ms_since(start) / 1000.0);
  }
  if (argc > 2 && std::string(argv[2]) == "--generate-only") return 0;

  std::vector<double> startup, load, cli;
  size_t listed = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    auto opened = qv::open_meeting_database(file);
    startup.push_back(ms_since(start));
    if (!opened || opened->library_error) {
      std::fprintf(stderr, "open failed\n");
      return 1;
    }
    // On a thread of its own, as the list command runs on a worker thread.
    std::thread worker([&] {
      const auto began = Clock::now();
      auto meetings = qv::load_meetings(opened->connection);
      load.push_back(ms_since(began));
      listed = meetings.size();
    });
    worker.join();
    cli.push_back(cli_query_ms(file));
  }
  const double load_ms = median(load), cli_ms = median(cli);
  std::printf("start-up (open, schema, columns, paths, recovery): median %.1f ms\n", median(startup));
  std::printf("load_meetings (%zu meetings): median %.1f ms (first round %.1f ms)\n", listed, load_ms, load.front());
  std::printf("sqlite3 program, same query, output to /dev/null: median %.1f ms\n", cli_ms);
  std::printf("ratio load_meetings / sqlite3: %.2f\n", load_ms / cli_ms);
  if (own_folder) fs::remove_all(folder);
  return 0;
}
