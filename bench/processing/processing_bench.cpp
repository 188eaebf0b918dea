// The whole processing run of a one-hour two-track meeting with a scripted speech model (repair,
// levels, mixing, 20-second pieces, the store transaction, the text files), with the share of the
// mixing phase; and the four document exports of a three-hour meeting of 2,000 segments.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>

#include "app/app_state.hpp"
#include "app/shell_port.hpp"
#include "audio/wav_file.hpp"
#include "bench/audio/bench_util.hpp"
#include "bench/null_shell.hpp"
#include "processing/docx_export.hpp"
#include "processing/pdf_export.hpp"
#include "processing/processing_run.hpp"
#include "processing/text_export.hpp"
#include "storage/meeting_database.hpp"
#include "storage/meeting_queries.hpp"

using namespace qv;
using Clock = std::chrono::steady_clock;

namespace {

// Answers at once without looking at the samples, so the run's time is that of the work around the
// model. The counter makes each piece's text differ: the first call says "piece 1", the next
// "piece 2".
class InstantModel : public SpeechModel {
 public:
  Status ensure_loaded(bool) override { return ok(); }
  Result<std::string> transcribe(std::span<const float>) override {
    return "We agreed on the plan for piece " + std::to_string(++pieces_) + ". Action item: check the numbers.";
  }

 private:
  int pieces_ = 0;
};

// Notes when the mixing phase ended (the first "transcribing" progress event).
class TimingShell : public bench::NullShell {
 public:
  // Only the first matching event sets the time; later "transcribing" events leave it alone. The
  // search includes the JSON quotes, so the word inside a longer string does not match.
  Status emit_all(std::string_view event, std::string payload) override {
    if (!mixing_done && event == "meeting-processing-progress" && payload.find("\"transcribing\"") != std::string::npos)
      mixing_done = Clock::now();
    return ok();
  }
  std::optional<Clock::time_point> mixing_done;
};

// Processes one meeting from the two tracks already in `dir`. Answers 0 when it ends as "ready", 1
// when the database could not be opened or the row not inserted, and 2 when processing failed or
// ended in another status.
int run_meeting(const std::filesystem::path& dir, double seconds) {
  AppState state;
  auto opened = open_meeting_database(dir / "meetings.sqlite3");
  if (!opened) return 1;
  state.meeting_store.lock()->connection = std::move(opened->connection);
  Meeting m;
  m.id = "bench";
  m.title = "Benchmark meeting";
  m.status = "processing";
  m.started_at = "2025-01-01T10:00:00+00:00";
  m.duration_seconds = seconds;
  m.microphone_path = (dir / "microphone.wav").string();
  m.system_audio_path = (dir / "system-audio.wav").string();
  // The meeting gets its database row before the run, from the same id and paths as the struct
  // that is passed to `process_meeting`.
  if (!insert_recording_meeting(state.meeting_store.lock()->connection, m.id, m.title, m.started_at,
                                m.microphone_path, m.system_audio_path))
    return 1;
  // The path of the mixed file is set on the struct only, after the insert, which takes just the
  // two source tracks.
  m.mixed_audio_path = (dir / "meeting.wav").string();
  TimingShell shell;
  InstantModel model;
  // Opening the database and inserting the row are done by now and are not part of the measured
  // run.
  auto start = Clock::now();
  auto result = process_meeting(m, state, shell, false, &model);
  auto end = Clock::now();
  if (!result || result->status != "ready") return 2;
  double total = std::chrono::duration<double>(end - start).count();
  // Without a "transcribing" event there is no end of the mixing phase, and the share is printed
  // as 0. With the event at 0.5 s of a 2 s run it is 25 %.
  double mixing = shell.mixing_done ? std::chrono::duration<double>(*shell.mixing_done - start).count() : 0.0;
  std::printf("  run %.2f s, of which repair + levels + mixing %.2f s (%.0f %%)\n", total, mixing, 100.0 * mixing / total);
  // This runs in a child process; the flush puts the line out before the child ends, ahead of what
  // the parent prints next.
  std::fflush(stdout);
  return 0;
}

// Uses a meeting built in memory and no database, so only the export functions are timed.
void bench_exports(const std::filesystem::path& dir) {
  Meeting m;
  m.title = "Three-hour workshop";
  m.started_at = "2025-01-01T09:00:00+00:00";
  m.duration_seconds = 3 * 3600.0;
  m.summary = "We agreed on the plan. The deadline is next week. The result is good.";
  m.action_items = {"Action item: send the notes.", "Action item: book the room."};
  m.local_notes = {{"custom_prompt", "Free note\nwith two lines"}};
  std::vector<TranscriptSegment> segments;
  // A segment starts every 5.4 s and lasts 5 s: 2000 * 5.4 = 10,800 s, the three hours set above.
  // Every third one has a speaker, in the order 0, 3, 2, 1, so the exports meet segments with and
  // without a name.
  for (int i = 0; i < 2000; ++i)
    segments.push_back({i * 5.4, i * 5.4 + 5.0,
                        "Segment " + std::to_string(i) +
                            " carries a sentence of ordinary length, about the budget, the plan, the next step and "
                            "who will follow up on it.",
                        i % 3 == 0 ? std::optional<std::string>("Speaker " + std::to_string(i % 4)) : std::nullopt});
  // Keeps the fastest of five rounds, the one least disturbed by other work on the machine.
  auto time = [](const char* label, auto&& work) {
    constexpr int kRounds = 5;
    double best = 1e9;
    for (int r = 0; r < kRounds; ++r) {
      auto start = Clock::now();
      work();
      best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::printf("  %-10s best of 5: %7.1f ms\n", label, best);
  };
  time("text", [&] { (void)export_meeting_text(m, segments); });
  time("markdown", [&] { (void)export_meeting_markdown(m, segments); });
  // PDF and DOCX times include writing the file, unlike the two text formats above, whose result
  // is dropped. All rounds use the same path.
  time("pdf", [&] { (void)export_meeting_pdf(m, segments, dir / "meeting.pdf"); });
  time("docx", [&] { (void)export_meeting_docx(m, segments, dir / "meeting.docx"); });
  // Sizes are read after the timing, from the files the last round left. `file_size` throws when a
  // file is missing.
  std::printf("  sizes: pdf %ju bytes, docx %ju bytes\n", std::filesystem::file_size(dir / "meeting.pdf"),
              std::filesystem::file_size(dir / "meeting.docx"));
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3600.0;
  auto dir = std::filesystem::temp_directory_path() / "qv-processing-bench";
  // The folder name is fixed, so remains of an interrupted run are cleared first; an old database
  // there would already hold a meeting with the id "bench".
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::printf("making %.0f s tracks (44.1 kHz microphone, 48 kHz system audio) in %s\n", seconds, dir.c_str());
  // The tracks have different sample rates, so mixing has to bring them to a common one. They are
  // written before the child starts and are not in its figures.
  bench::write_test_track(dir / "microphone.wav", 44100, seconds, 220.0);
  bench::write_test_track(dir / "system-audio.wav", 48000, seconds, 330.0);
  // Runs in a child so that the usage printed below is that of the processing run, without the
  // making of the tracks or the exports.
  auto usage = bench::run_in_child([&] { return run_meeting(dir, seconds); });
  bench::print("processing run, scripted model", usage);
  std::printf("exports of a three-hour meeting with 2,000 segments:\n");
  bench_exports(dir);
  std::filesystem::remove_all(dir);
  return 0;
}
