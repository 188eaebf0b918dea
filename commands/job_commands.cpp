/*
 * Lists and clears the stored processing jobs, cancels speaker labelling and estimates its speed,
 * and registers these four operations as page commands. Jobs are split in two: the general list
 * leaves out speaker jobs, which go out with the speed report instead. Database work runs under
 * the meeting store's lock, while a cancel first looks at the labelling queue under that queue's
 * own lock and lets go of it before it touches the store.
 */
#include "commands/job_commands.hpp"

#include <algorithm>
#include <cmath>

#include "commands/args.hpp"
#include "storage/meeting_queries.hpp"
#include "storage/record_json.hpp"

namespace qv::commands {

namespace {

constexpr double kDefaultSpeakerRate = 0.35;
constexpr std::int64_t kMeasuredTimings = 20;

json::Json jobs_to_json(const std::vector<ProcessingJob>& jobs) {
  json::Json list = json::Json::array();
  for (const auto& job : jobs) list.push_back(processing_job_to_json(job));
  return list;
}

// The processing-per-audio ratios of the newest timings that are finite and above zero.
std::vector<double> measured_ratios(Database& db) {
  std::vector<double> ratios;
  // The limit counts rows before the filter below: if 3 of the 20 newest timings are unusable, 17
  // ratios come back and no older ones fill the gap.
  auto stmt = db.prepare("SELECT elapsed_seconds / audio_seconds FROM speaker_job_timings ORDER BY id DESC LIMIT ?1");
  if (!stmt) return ratios;
  stmt->bind(1, kMeasuredTimings);
  for (;;) {
    auto row = stmt->step();
    // A failed read throws away the ratios gathered so far, so the caller falls back to the
    // default rate instead of using a partial sample.
    if (!row) return {};
    if (!*row) break;
    auto value = stmt->real(0);
    if (value && std::isfinite(*value) && *value > 0) ratios.push_back(*value);
  }
  return ratios;
}

}  // namespace

std::vector<ProcessingJob> list_processing_jobs(AppState& state) {
  std::vector<ProcessingJob> jobs = list_recent_jobs(state.meeting_store.lock()->connection);
  std::erase_if(jobs, [](const ProcessingJob& job) { return job.kind == "speakers" || job.kind.starts_with("summary:"); });
  return jobs;
}

std::int64_t clear_finished_jobs(AppState& state) {
  auto store = state.meeting_store.lock();
  Database& db = store->connection;
  if (!db.execute("DELETE FROM processing_jobs WHERE status NOT IN ('queued', 'running')")) return 0;
  return db.changes();
}

void cancel_speaker_labeling(AppState& state, ShellPort& shell, const std::string& meeting_id) {
  {
    auto queue = state.speaker_labeling_queue.lock();
    std::erase(queue->waiting, meeting_id);
    // The job being worked on only gets the cancel flag: no row is written and no event sent from
    // here. Otherwise the code below records and announces the cancellation itself.
    if (queue->current == meeting_id) {
      queue.unlock();
      state.speaker_labeling_cancel->store(true);
      return;
    }
  }
  upsert_processing_job(state.meeting_store.lock()->connection, meeting_id, "speakers", "cancelled", std::nullopt);
  json::Json payload = {{"meetingId", meeting_id}, {"message", nullptr}, {"status", "cancelled"}};
  (void)shell.emit_all("speaker-job-changed", json::to_compact(payload));
}

SpeakerLabelingState speaker_labeling_state(AppState& state) {
  auto store = state.meeting_store.lock();
  Database& db = store->connection;
  SpeakerLabelingState out;
  std::vector<double> ratios = measured_ratios(db);
  if (!ratios.empty()) {
    std::sort(ratios.begin(), ratios.end());
    // The median, which one odd timing barely moves. With an even count the upper middle value is
    // taken: 0.2, 0.3, 0.5, 0.9 gives index 2, so 0.5.
    out.rate = ratios[ratios.size() / 2];
    out.measured = true;
  } else {
    out.rate = kDefaultSpeakerRate;
  }
  for (auto& job : list_recent_jobs(db)) {
    if (job.kind == "speakers") out.jobs.push_back(std::move(job));
  }
  return out;
}

void register_job_commands(CommandTable& table) {
  table.add({"list_processing_jobs", CommandMode::Inline,
             [](const InvokeCall&, const CommandContext& c) -> Result<json::Json> {
               return jobs_to_json(list_processing_jobs(*c.state));
             }});
  table.add({"clear_finished_jobs", CommandMode::Inline,
             [](const InvokeCall&, const CommandContext& c) -> Result<json::Json> {
               return json::Json(clear_finished_jobs(*c.state));
             }});
  table.add({"cancel_speaker_labeling", CommandMode::Inline,
             [](const InvokeCall& call, const CommandContext& c) -> Result<json::Json> {
               auto meeting_id = arg_string(call, "meetingId");
               if (!meeting_id) return fail(meeting_id.error());
               cancel_speaker_labeling(*c.state, *c.shell, *meeting_id);
               return json::Json(nullptr);
             }});
  table.add({"speaker_labeling_state", CommandMode::Inline,
             [](const InvokeCall&, const CommandContext& c) -> Result<json::Json> {
               SpeakerLabelingState s = speaker_labeling_state(*c.state);
               return json::Json{{"rate", json::number(s.rate)}, {"measured", s.measured}, {"jobs", jobs_to_json(s.jobs)}};
             }});
}

}  // namespace qv::commands
