// The activity page's job commands: the recent-job list and its filter, clearing finished jobs,
// and the speaker-labelling cancel and speed report.
#include <fmt/format.h>

#include "tests/commands/command_fixture.hpp"

namespace qv::test {
namespace {

class JobCommandsTest : public CommandTest {
 protected:
  void job(const std::string& meeting, const std::string& kind, const std::string& status, int minute) {
    const std::string at = fmt::format("2026-03-01T10:{:02}:00+00:00", minute);
    exec(db(), fmt::format("INSERT INTO processing_jobs(id,meeting_id,kind,status,error,created_at,updated_at) "
                           "VALUES('{0}:{1}','{0}','{1}','{2}',NULL,'{3}','{3}')",
                           meeting, kind, status, at));
  }
  void timing(double elapsed, double audio) {
    exec(db(), fmt::format("INSERT INTO speaker_job_timings(audio_seconds,elapsed_seconds,created_at) "
                           "VALUES({},{},'2026-03-01T10:00:00+00:00')",
                           audio, elapsed));
  }
  json::Json state() {
    auto answer = call("speaker_labeling_state");
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : json::Json();
  }
};

TEST_F(JobCommandsTest, ListsRecentJobsWithoutSpeakerAndSummaryKinds) {
  for (int i = 0; i < 30; ++i) {
    insert_meeting(db(), fmt::format("m{:02}", i));
    job(fmt::format("m{:02}", i), "transcription", "completed", i);
  }
  job("m29", "speakers", "cancelled", 59);
  job("m28", "summary:summary_prompt", "failed", 58);
  auto jobs = call("list_processing_jobs");
  ASSERT_TRUE(jobs) << jobs.error();
  // The filter runs after the limit of 30: two of the 30 newest rows are dropped.
  ASSERT_EQ(jobs->size(), 28u);
  EXPECT_EQ((*jobs)[0]["id"], "m29:transcription");
  EXPECT_EQ(json::to_compact((*jobs)[0]),
            R"({"id":"m29:transcription","meeting_id":"m29","kind":"transcription","status":"completed",)"
            R"("error":null,"created_at":"2026-03-01T10:29:00+00:00","updated_at":"2026-03-01T10:29:00+00:00"})");

  auto speaker = state();
  ASSERT_EQ(speaker["jobs"].size(), 1u);
  EXPECT_EQ(speaker["jobs"][0]["kind"], "speakers");
}

TEST_F(JobCommandsTest, ClearsOnlyFinishedJobs) {
  auto cleared = call("clear_finished_jobs");
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(*cleared, 0);
  const char* statuses[] = {"queued", "running", "completed", "failed", "cancelled", "interrupted"};
  for (int i = 0; i < 6; ++i) {
    insert_meeting(db(), fmt::format("m{}", i));
    job(fmt::format("m{}", i), "transcription", statuses[i], i);
  }
  cleared = call("clear_finished_jobs");
  EXPECT_EQ(*cleared, 4);
  EXPECT_EQ(scalar("SELECT group_concat(status, ',') FROM (SELECT status FROM processing_jobs ORDER BY status)"),
            "queued,running");
}

TEST_F(JobCommandsTest, SpeakerRateIsTheUpperMedianOfTheNewestTimings) {
  struct Case {
    std::vector<std::pair<double, double>> timings;  // elapsed, audio
    double rate;
    bool measured;
  };
  for (const Case& c : {
           Case{{}, 0.35, false},
           Case{{{5, 10}, {2, 10}, {4, 10}, {3, 10}}, 0.4, true},
           Case{{{6, 10}, {1, 10}, {3, 10}}, 0.3, true},
           Case{{{7, 10}}, 0.7, true},
           // A zero length (null ratio), a zero and a negative ratio are ignored.
           Case{{{5, 0}, {0, 10}, {-1, 10}}, 0.35, false},
       }) {
    exec(db(), "DELETE FROM speaker_job_timings");
    for (auto [elapsed, audio] : c.timings) timing(elapsed, audio);
    auto s = state();
    EXPECT_DOUBLE_EQ(s["rate"].get<double>(), c.rate) << s.dump();
    EXPECT_EQ(s["measured"], c.measured) << s.dump();
  }
  // Only the 20 newest count: one old, very slow run no longer moves the rate.
  exec(db(), "DELETE FROM speaker_job_timings");
  timing(900, 10);
  for (int i = 0; i < 20; ++i) timing(2, 10);
  EXPECT_DOUBLE_EQ(state()["rate"].get<double>(), 0.2);
  EXPECT_EQ(json::to_compact(state()).rfind(R"({"rate":0.2,"measured":true,"jobs":[)", 0), 0u);
}

TEST_F(JobCommandsTest, CancelSpeakerLabeling) {
  insert_meeting(db(), "m1");
  // Neither waiting nor running: the job row is written and the page is told.
  for (int round = 0; round < 2; ++round) {
    auto answer = call("cancel_speaker_labeling", R"({"meetingId":"m1"})");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->is_null());
  }
  EXPECT_EQ(scalar("SELECT status || ' ' || count(*) FROM processing_jobs WHERE id = 'm1:speakers'"), "cancelled 1");
  auto events = shell.events_named("speaker-job-changed");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload, R"({"meetingId":"m1","message":null,"status":"cancelled"})");

  // A meeting that does not exist: no row, the event all the same.
  ASSERT_TRUE(call("cancel_speaker_labeling", R"({"meetingId":"nobody"})"));
  EXPECT_EQ(scalar("SELECT count(*) FROM processing_jobs WHERE meeting_id = 'nobody'"), "0");
  EXPECT_EQ(shell.events_named("speaker-job-changed").back().payload,
            R"({"meetingId":"nobody","message":null,"status":"cancelled"})");

  // Waiting ones leave the queue; the one being labelled gets the cancel flag and nothing else.
  {
    auto queue = context.state->speaker_labeling_queue.lock();
    queue->waiting = {"a", "m2", "b", "m2"};
    queue->current = "m2";
  }
  ASSERT_TRUE(call("cancel_speaker_labeling", R"({"meetingId":"m2"})"));
  EXPECT_EQ(context.state->speaker_labeling_queue.lock()->waiting, (std::deque<std::string>{"a", "b"}));
  EXPECT_TRUE(context.state->speaker_labeling_cancel->load());
  EXPECT_EQ(shell.events_named("speaker-job-changed").size(), 3u);

  EXPECT_EQ(refusal("cancel_speaker_labeling"),
            "invalid args `meetingId` for command `cancel_speaker_labeling`: command cancel_speaker_labeling missing "
            "required key meetingId");
}

}  // namespace
}  // namespace qv::test
