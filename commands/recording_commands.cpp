/*
 * Serves the page's commands for live recording, the microphone test and the processing of
 * finished or imported audio. Starting, stopping, importing, retrying, checking and retention are
 * handed to workers; the handlers here read arguments and convert results. Levels, highlights and
 * the retry check work directly on the meeting store, whose `recording` pointer is null when
 * nothing is being recorded. The microphone test has its own lock and stream, apart from that
 * store. Times given to the page are seconds counted from the recording's start on a monotonic
 * clock.
 */
#include "commands/recording_commands.hpp"

#include <cmath>

#include "audio/audio_import.hpp"
#include "audio/microphone.hpp"
#include "audio/recorder.hpp"
#include "commands/args.hpp"
#include "processing/audio_retention.hpp"
#include "processing/meeting_files.hpp"
#include "processing/stop_retry_workers.hpp"
#include "storage/library_reads.hpp"
#include "storage/meeting_queries.hpp"
#include "storage/record_json.hpp"

namespace qv::commands {

namespace {

// Gives 0 when `now` is not later than `start`, so callers never see a negative time.
double seconds_between(MonoClock::time_point start, MonoClock::time_point now) {
  return now > start ? std::chrono::duration<double>(now - start).count() : 0.0;
}

// A track without counters becomes JSON null, which keeps it distinct from a track whose counters
// are all zero.
json::Json health_json(const std::shared_ptr<TrackCounters>& counters, std::uint32_t rate,
                       MonoClock::time_point start) {
  if (!counters) return nullptr;
  return track_health_to_json(track_health(*counters, rate, start, MonoClock::now()));
}

// Dereferences the result without a check, so callers must have returned on failure first.
json::Json meeting_json(const Result<Meeting>& meeting) { return meeting_to_json(*meeting); }

}  // namespace

// Takes `now` as a parameter, so every age in one result is measured against the same instant. The
// counters are atomics read one after another, not as one snapshot, so a writer may advance
// between two reads.
TrackHealth track_health(const TrackCounters& counters, std::uint32_t sample_rate, MonoClock::time_point start,
                         MonoClock::time_point now) {
  const double elapsed = seconds_between(start, now);
  // The counters hold milliseconds since the recording's start. With 12 s elapsed, a mark of 11500
  // gives an age of 0.5 s; a mark of 12500, newer than `now`, would give -0.5 and is raised to 0.
  const auto age = [elapsed](std::uint64_t ms) { return std::max(0.0, elapsed - static_cast<double>(ms) / 1000.0); };
  TrackHealth health;
  // For example, 96000 samples at 48000 per second are 2 seconds. A rate of 0 is treated as 1 to
  // avoid dividing by zero.
  health.written_seconds =
      static_cast<double>(counters.written_samples.load()) / static_cast<double>(std::max<std::uint32_t>(sample_rate, 1));
  health.write_age_seconds = age(counters.last_write_ms.load());
  // A mark of 0 stands for no signal so far and leaves the age at its default, whereas a write
  // mark of 0 above yields the full elapsed time.
  if (const std::uint64_t signal = counters.last_signal_ms.load(); signal != 0) health.signal_age_seconds = age(signal);
  health.dropped_samples = counters.dropped_samples.load();
  health.write_failed = counters.write_failed.load();
  health.capture_failed = counters.capture_failed.load();
  return health;
}

json::Json meeting_audio_levels(AppState& state) {
  // Polling must not wait behind a long database or file operation that holds the store, so a busy
  // store gives null for the whole answer.
  auto store = state.meeting_store.try_lock();
  if (!store) return nullptr;
  json::Json levels = {{"microphone", json::number(state.microphone_level->load())},
                       {"system_audio", json::number(state.system_audio_level->load())},
                       {"microphone_health", nullptr},
                       {"system_health", nullptr}};
  // The two levels are reported even with no recording; the health entries then stay null. System
  // audio is optional within a recording, so its health can be null while the microphone's is
  // filled.
  if (const ActiveRecording* recording = (*store)->recording.get()) {
    levels["microphone_health"] =
        health_json(recording->microphone_writer.counters, recording->microphone_sample_rate, recording->start);
    if (recording->system_audio) {
      levels["system_health"] =
          health_json(recording->system_audio->writer.counters, recording->system_audio->sample_rate, recording->start);
    }
  }
  return levels;
}

// Holds the store lock from reading the list to writing it back, so two highlights added at nearly
// the same time cannot overwrite each other. With highlights at 12.5 and a press 40 s into the
// recording, the stored list becomes 12.5, 40.
Result<json::Json> add_meeting_highlight(AppState& state) {
  auto store = state.meeting_store.lock();
  if (!store->recording) return fail("No meeting is being recorded");
  // Taken before the database work, so the time spent reading and saving does not shift the
  // highlight.
  const double seconds = seconds_between(store->recording->start, MonoClock::now());
  auto meeting = get_meeting(store->connection, store->recording->meeting_id);
  if (!meeting) return fail("Meeting not found");
  json::Json list = json::Json::array();
  for (double at : meeting->highlights) list.push_back(json::number(at));
  list.push_back(json::number(seconds));
  std::string text;
  // The whole list is encoded before the update is prepared, so an encoding failure leaves the
  // stored highlights untouched.
  try {
    text = list.dump();
  } catch (const std::exception& e) {
    return fail(std::string("Failed to serialize highlights: ") + e.what());
  }
  auto update = store->connection.prepare("UPDATE meetings SET highlights = ?2 WHERE id = ?1");
  if (!update) return fail("Failed to save highlight: " + update.error());
  update->bind(1, meeting->id).bind(2, text);
  if (auto s = update->run(); !s) return fail("Failed to save highlight: " + s.error());
  write_meeting_files(*store, meeting->id);
  return json::Json{{"seconds", json::number(seconds)}};
}

// Succeeds with null even when no test is running, since resetting an empty pointer does nothing.
Result<json::Json> stop_mic_test(AppState& state) {
  std::unique_ptr<MicTest> stopped;
  {
    auto test = state.mic_test_stream.lock();
    // Only the pointer is moved out under the lock. The stream is destroyed after the inner block
    // ends, so a level request never waits for the device to close and finds either the test or an
    // empty slot.
    stopped = std::move(*test);
  }
  stopped.reset();  // releases the device
  return json::Json(nullptr);
}

// Answers 0 both when no test is open and when the open test has no level cell, so the page can
// keep polling without handling an error.
Result<json::Json> mic_test_level(AppState& state) {
  auto test = state.mic_test_stream.lock();
  if (!*test) return json::Json(0);
  auto cell = (*test)->level_cell();
  return cell ? json::number(cell->load()) : json::Json(0);
}

// Looks at the recording in memory first and falls back to the stored status, so a meeting still
// marked "recording" in its row is refused too. A meeting that cannot be read is not refused here.
std::optional<std::string> retry_refusal(AppState& state, const std::string& meeting_id) {
  auto store = state.meeting_store.lock();
  bool recording = store->recording && store->recording->meeting_id == meeting_id;
  if (!recording) {
    auto meeting = get_meeting(store->connection, meeting_id);
    recording = meeting && meeting->status == "recording";
  }
  if (recording) return std::string("Stop the active meeting before retrying its processing");
  return std::nullopt;
}

void register_recording_commands(CommandTable& table) {
  table.add({"start_meeting_recording", CommandMode::BlockingTask,
             [](const InvokeCall& call, const CommandContext& c) -> Result<json::Json> {
               auto title = arg_string(call, "title");
               if (!title) return fail(title.error());
               auto microphone = arg_optional_string(call, "microphoneName");
               if (!microphone) return fail(microphone.error());
               auto meeting = record_start_worker(*c.state, *c.shell, *title, *microphone);
               if (!meeting) return fail(meeting.error());
               return meeting_json(meeting);
             }});
  table.add({"stop_meeting_recording", CommandMode::BlockingTask,
             [](const InvokeCall&, const CommandContext& c) -> Result<json::Json> {
               AppState& state = *c.state;
               // The finishing step is passed in as a callback, which receives the store from the
               // worker. It captures the app state by reference, so that state must stay alive
               // until the worker has run it.
               auto meeting = record_stop_worker(
                   state, *c.shell, [&state](MeetingStore& store) { return finish_meeting_recording(store, state); });
               if (!meeting) return fail(meeting.error());
               return meeting_json(meeting);
             }});
  table.add({"get_meeting_audio_levels", CommandMode::Inline,
             [](const InvokeCall&, const CommandContext& c) -> Result<json::Json> {
               return meeting_audio_levels(*c.state);
             }});
  table.add({"add_meeting_highlight", CommandMode::Inline,
             [](const InvokeCall&, const CommandContext& c) { return add_meeting_highlight(*c.state); }});
  table.add({"start_mic_test", CommandMode::BlockingTask,
             [](const InvokeCall& call, const CommandContext& c) -> Result<json::Json> {
               auto microphone = arg_optional_string(call, "microphoneName");
               if (!microphone) return fail(microphone.error());
               if (auto opened = open_mic_test_stream(*c.state, *microphone); !opened) return fail(opened.error());
               return json::Json(nullptr);
             }});
  table.add({"stop_mic_test", CommandMode::Inline,
             [](const InvokeCall&, const CommandContext& c) { return stop_mic_test(*c.state); }});
  table.add({"get_mic_test_level", CommandMode::Inline,
             [](const InvokeCall&, const CommandContext& c) { return mic_test_level(*c.state); }});
  table.add({"get_recording_check", CommandMode::BlockingTask,
             [](const InvokeCall& call, const CommandContext& c) -> Result<json::Json> {
               auto id = arg_string(call, "id");
               if (!id) return fail(id.error());
               auto check = recording_check_worker(c.state->meeting_store, *id);
               if (!check) return fail(check.error());
               // Two layers are unwrapped: the outer result tells whether the check could be made,
               // the inner one whether there is anything to report. Nothing to report is null, not
               // an error.
               if (!*check) return json::Json(nullptr);
               return recording_check_to_json(**check);
             }});
  table.add({"retry_meeting_processing", CommandMode::BlockingTask,
             [](const InvokeCall& call, const CommandContext& c) -> Result<json::Json> {
               auto id = arg_string(call, "id");
               if (!id) return fail(id.error());
               auto allow = arg_optional_bool(call, "allowLowMemory");
               if (!allow) return fail(allow.error());
               // Runs once the arguments are valid and before the worker starts, so a refused
               // meeting gets no processing work.
               if (auto refused = retry_refusal(*c.state, *id)) return fail(*refused);
               // A missing `allowLowMemory` counts as false, so the caller has to ask for it
               // explicitly.
               auto meeting = retry_processing_worker(*c.state, *c.shell, *id, allow->value_or(false));
               if (!meeting) return fail(meeting.error());
               return meeting_json(meeting);
             }});
  table.add({"import_audio_file", CommandMode::BlockingTask,
             [](const InvokeCall& call, const CommandContext& c) -> Result<json::Json> {
               auto path = arg_string(call, "path");
               if (!path) return fail(path.error());
               auto meeting = import_audio_worker(*c.state, *c.shell, *path);
               if (!meeting) return fail(meeting.error());
               return meeting_json(meeting);
             }});
  table.add({"apply_audio_retention", CommandMode::BlockingTask,
             [](const InvokeCall&, const CommandContext& c) -> Result<json::Json> {
               return json::Json(audio_retention_worker(*c.state));
             }});
}

}  // namespace qv::commands
