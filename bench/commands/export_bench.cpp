// Time of one export_meeting call (a text export of a meeting with 100 transcript segments) in a
// library of one meeting and in one of 10,000 meetings whose folders exist on disk, as the page's
// export runs it on the main thread; most of the difference is the check that the destination
// is none of the library's own files. A plain program:
//   export_bench [folder]   (default: a new folder under /tmp, removed at the end)
// Each export goes to a new destination; the first one after the library was written is shown
// on its own, then the median (and range) of the others.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/support/random.hpp"
#include "commands/export_command.hpp"
#include "storage/meeting_database.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kLarge = 10'000;
constexpr int kSegments = 100;
constexpr int kRounds = 15;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// `count` ready meetings, each with three tracks in a folder of its own under `recordings`
// (made on disk, the track files empty); the first one has a transcript. Answers its id.
std::string generate(qv::Database& db, const fs::path& recordings, int count) {
  auto tx = db.begin();
  auto meeting = db.prepare(
      "INSERT INTO meetings (id, title, status, started_at, ended_at, duration_seconds, microphone_path, "
      "system_audio_path, mixed_audio_path, transcript, created_at) "
      "VALUES (?1, ?2, 'ready', ?3, ?3, 3600.0, ?4, ?5, ?6, '', ?3)");
  auto segment = db.prepare(
      "INSERT INTO transcript_segments (meeting_id, start_seconds, end_seconds, text, speaker) VALUES (?1, ?2, ?3, ?4, 'You')");
  if (!tx || !meeting || !segment) return {};
  std::string first;
  for (int i = 0; i < count; ++i) {
    const std::string id = qv::random::uuid_v4();
    if (first.empty()) first = id;
    const fs::path folder = recordings / fmt::format("2026-01-01 {:05} Weekly sync {}", i, id.substr(0, 8));
    fs::create_directories(folder);
    for (const char* name : {"microphone.wav", "system-audio.wav", "meeting.wav"}) std::ofstream(folder / name);
    meeting->reset();
    meeting->bind(1, id).bind(2, fmt::format("Weekly sync {}", i))
        .bind(3, fmt::format("2026-{:02}-{:02}T{:02}:{:02}:00+00:00", 1 + i % 12, 1 + i % 28, i % 24, i % 60))
        .bind(4, (folder / "microphone.wav").string()).bind(5, (folder / "system-audio.wav").string())
        .bind(6, (folder / "meeting.wav").string());
    if (!meeting->run()) return {};
  }
  for (int s = 0; s < kSegments; ++s) {
    segment->reset();
    segment->bind(1, first).bind(2, s * 20.0).bind(3, s * 20.0 + 19.5)
        .bind(4, "We agreed to ship the release on Friday after the final review.");
    if (!segment->run()) return {};
  }
  if (!tx->commit()) return {};
  return first;
}

// Median, lowest and highest time of kRounds text exports, each to a new file in `out`.
bool measure(const fs::path& home, int count) {
  const fs::path library = home / fmt::format("library-{}", count);
  fs::create_directories(library);
  auto opened = qv::open_meeting_database(library / "meetings.sqlite3");
  if (!opened || opened->library_error) return false;
  qv::AppState state;
  state.meeting_store.lock()->connection = std::move(opened->connection);
  const auto started = Clock::now();
  const std::string id = generate(state.meeting_store.lock()->connection, library / "Recordings", count);
  if (id.empty()) return false;
  std::printf("%d meetings generated in %.1f s\n", count, ms_since(started) / 1000.0);
  const fs::path out = home / "exports";
  fs::create_directories(out);
  // As in a library not written in the last seconds: the check trusts what it learnt of a folder
  // only once the folder's last change is a few seconds old.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  std::vector<double> times;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    auto written = qv::commands::export_meeting(state, id, "text", out / fmt::format("{}-{}.txt", count, round));
    times.push_back(ms_since(start));
    if (!written) {
      std::fprintf(stderr, "export failed: %s\n", written.error().c_str());
      return false;
    }
  }
  // The first export after the library changed looks at every meeting's folder; later ones only
  // at the folders that hold them.
  const double first = times.front();
  times.erase(times.begin());
  std::sort(times.begin(), times.end());
  std::printf("export_meeting, %5d meetings: first %.2f ms, then median %.2f ms (%.2f-%.2f ms, %d exports)\n", count,
              first, times[times.size() / 2], times.front(), times.back(), kRounds - 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool own_folder = argc < 2;
  const fs::path home = own_folder ? fs::temp_directory_path() / ("qv-export-bench-" + qv::random::uuid_v4()) : fs::path(argv[1]);
  fs::create_directories(home);
  // The program's own folders (data, settings, models) under the benchmark's folder.
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  const bool ok = measure(home, 1) && measure(home, kLarge);
  if (own_folder) {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  return ok ? 0 : 1;
}
