/*
 * Starts and stops a meeting recording that captures the microphone and the Windows system audio
 * as two separate WAV tracks. A start opens the microphone, then runs the loopback capture on its
 * own thread and waits for its report; the meeting row is inserted only once both run, and
 * ownership of streams, writers and thread then passes to the store. A stop takes that ownership
 * back, ends each capture before finalizing its writer, and moves the row on to processing or, if
 * a track failed, to interrupted. Teardown that may hang goes to detached threads, so neither path
 * waits for a device to close. The store and the recording_active flag are shared with the rest of
 * the program, and both entry points expect the caller to hold the store's lock.
 */
#include "audio/recorder.hpp"

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/shell_port.hpp"
#include "app/support/clock.hpp"
#include "app/support/log.hpp"
#include "app/support/pools.hpp"
#include "app/support/random.hpp"
#include "app/tray_status.hpp"
#include "audio/meeting_folders.hpp"
#include "audio/microphone.hpp"
#include "audio/sample_convert.hpp"
#include "audio/wav_repair.hpp"
#include "storage/meeting_events.hpp"
#include "storage/meeting_queries.hpp"
#include "storage/record_json.hpp"
#include "transcription/model_unloading.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
constexpr const char* kTarget = "quorvane::meeting";
// Bounds how long a start waits for the loopback report; running past it fails the start.
constexpr auto kLoopbackStartLimit = 8s;
// Running past this is only logged, and the stop carries on. The log texts below spell these
// limits out in words, so they have to change together with the values.
constexpr auto kStopAckLimit = 500ms;
// This limit and the next only choose which line is logged; a release that overruns is neither
// cancelled nor abandoned.
constexpr auto kMicrophoneReleaseLimit = 10s;
constexpr auto kSystemAudioReleaseLimit = 20s;

void announce_meeting(ShellPort& shell, const Meeting& meeting) { (void)emit_meeting_state_changed(shell, meeting); }

// Runs `release` on a thread of its own and logs whether it finished within `limit`; nobody
// waits for either thread.
void release_watched(std::function<void()> release, std::chrono::seconds limit, std::string done_text,
                     std::string overrun_text) {
  // Both threads are detached and outlive this call, so they share ownership of the signal. A
  // release that finishes after the watcher has given up still sends into a live object.
  auto signal = std::make_shared<OneShot<bool>>();
  std::thread([signal, release = std::move(release)] {
    release();
    signal->send(true);
    signal->close();
  }).detach();
  std::thread([signal, limit, done_text = std::move(done_text), overrun_text = std::move(overrun_text)] {
    std::optional<bool> got;
    // A steady-clock deadline keeps the limit correct when the system time is changed.
    if (signal->wait_until(std::chrono::steady_clock::now() + limit, got) == OneShot<bool>::Wait::Received) {
      log::info(kTarget, "{}", done_text);
    } else {
      log::error(kTarget, "{}", overrun_text);
    }
  }).detach();
}

// Tells the loopback worker to stop, waits briefly for its acknowledgement and leaves joining
// the thread to a watched release thread.
void stop_loopback_worker(SystemAudioWorker& worker) {
  // The flag has to be set before the wait, since it is what asks the worker to stop and
  // acknowledge.
  worker.loopback_stop->store(true);
  std::optional<StopAck> ack;
  if (worker.stop_ack->wait_until(std::chrono::steady_clock::now() + kStopAckLimit, ack) != OneShot<StopAck>::Wait::Received) {
    log::warn(kTarget, "System-audio capture did not acknowledge stop within 500ms; finalizing independently");
  }
  // Skips a thread that never started or was already handed over, so a second call starts no
  // second join.
  if (worker.thread.joinable()) {
    // std::function needs a copyable callable and std::thread can only be moved, hence the shared
    // pointer. The move also leaves worker.thread not joinable; destroying a joinable std::thread
    // would terminate the process.
    auto thread = std::make_shared<std::thread>(std::move(worker.thread));
    release_watched([thread] { thread->join(); }, kSystemAudioReleaseLimit, "System-audio capture released",
                    "System-audio teardown still running after 20s; the recording indicator may stay on until it finishes");
  }
}

void release_microphone(std::unique_ptr<InputStream> stream) {
  if (!stream) return;
  // Shared for the same reason: a unique_ptr capture would make the lambda impossible to copy into
  // a std::function.
  auto held = std::make_shared<std::unique_ptr<InputStream>>(std::move(stream));
  release_watched(
      [held] {
        (void)(*held)->pause();
        // Destroys the stream here, on the release thread and before completion is signalled, so
        // that the time limit covers the teardown as well as the pause.
        held->reset();
      },
      kMicrophoneReleaseLimit, "Microphone stream released",
      "Microphone stream teardown did not complete within 10s; the macOS input indicator may stay on until it finishes");
}

SavedTrackCheck track_check(const TrackCounters& c, std::uint32_t rate) {
  SavedTrackCheck check;
  // 480000 written samples at 48000 Hz give 10 seconds. A rate of 0 is treated as 1, which avoids
  // a division by zero.
  check.written_seconds = static_cast<double>(c.written_samples.load()) / static_cast<double>(std::max<std::uint32_t>(rate, 1));
  // Zero stands for no signal seen during the whole track.
  check.sound_detected = c.last_signal_ms.load() != 0;
  check.finalized = c.finalized.load();
  // One failure of any kind is enough, including a single dropped sample.
  check.had_errors = c.write_failed.load() || c.capture_failed.load() || c.stalled.load() ||
                     c.dropped_samples.load() > 0 || c.size_limit_reached.load();
  return check;
}

// Said after a stop whose meeting row could not be written: the row still reads `recording`, and
// start-up recovery ends it the way it ends a recording a crash left.
constexpr const char* kFinishedAtNextStart = "Quorvane finishes this meeting the next time it starts.";

// A stop whose tracks could not all be finalized (a full disk, a deleted folder) still ends the
// recording: each track keeps what reached it, its sizes made to agree with it as start-up
// recovery would, and the row leaves `recording` as `interrupted` with the reason beside it, so
// that the page shows a finished meeting that can be retried instead of a live one nobody can
// stop. Answers the text the stop answers.
std::string end_unfinalized_recording(MeetingStore& store, const ActiveRecording& recording,
                                      const std::string& finalize_error) {
  // Each track is tried on its own: a failed repair is logged and neither skips the other track
  // nor keeps the row from being ended.
  for (const auto& track : {recording.microphone_path, recording.system_audio_path}) {
    if (auto repaired = repair_interrupted_wav(track); !repaired) {
      log::error(kTarget, "Could not repair audio track {} after a failed stop: {}", track.string(), repaired.error());
    }
  }
  // Taken from the files after the repair, because the clock would also count audio that was never
  // written. Tracks of 12 and 30 seconds give 30.
  const double duration = std::max(wav_duration_seconds(recording.microphone_path),
                                   wav_duration_seconds(recording.system_audio_path));
  const std::string reason = fmt::format(
      "Quorvane could not write all of this recording's audio ({}). Review the audio, then retry transcription.",
      finalize_error);
  // The status condition keeps this from overwriting a row that has already left `recording`.
  auto update = store.connection.prepare(
      "UPDATE meetings SET status = 'interrupted', ended_at = ?2, duration_seconds = ?3, processing_error = ?4 "
      "WHERE id = ?1 AND status = 'recording'");
  // A statement that could not be prepared is turned into the same Status as one that failed to
  // run, so both share the error path below.
  Status updated = update ? update->bind(1, recording.meeting_id).bind(2, clock::now_rfc3339()).bind(3, duration)
                                .bind(4, reason).run()
                          : Status(std::unexpected(update.error()));
  // Ending the row properly does not make the stop a success; the caller still reports the
  // original error.
  if (updated) return finalize_error;
  log::error(kTarget, "Could not end meeting {} in the library after a failed stop: {}", recording.meeting_id,
             updated.error());
  return fmt::format("{}. The meeting library could not be updated either ({}). {}", finalize_error,
                     updated.error(), kFinishedAtNextStart);
}

}  // namespace

Result<Meeting> begin_meeting_recording(MeetingStore& store, AppState& app, ShellPort& shell,
                                        const std::optional<std::string>& typed_title,
                                        const std::optional<std::string>& microphone_name,
                                        const std::optional<std::string>& recording_directory) {
  if (store.library_error) return fail(*store.library_error);
  // record_start_worker compares against this exact text to tell a refused second start from a
  // failed one, so the two strings must stay identical.
  if (store.recording) return fail(std::string("A meeting is already being recorded"));

  const std::string title = resolve_meeting_title(typed_title.value_or(""));
  const std::string id = random::uuid_v4();
  // One timestamp serves the folder name, the row and both started_at and created_at of the
  // returned meeting.
  const std::string started_at = clock::now_rfc3339();
  const auto root = recordings_root(recording_directory);
  auto folder = create_new_meeting_folder(root, meeting_folder_name(started_at, title, id));
  if (!folder) return fail("Failed to create meeting recording folder: " + folder.error());
  // A refused start leaves nothing behind: the folder is new, and only the two track files this
  // start made in it are removed before the folder itself (which goes only when then empty). Every
  // refusal below has stopped both writers before it returns.
  struct StartLeftovers {
    std::filesystem::path folder;
    bool keep = false;
    ~StartLeftovers() {
      if (keep) return;
      // The overloads taking an error_code report failure without throwing a filesystem_error,
      // which matters in a destructor. They also make missing tracks and a folder that is not
      // empty harmless here.
      std::error_code ignored;
      std::filesystem::remove(folder / "microphone.wav", ignored);
      std::filesystem::remove(folder / "system-audio.wav", ignored);
      std::filesystem::remove(folder, ignored);
    }
  } leftovers{*folder};
  // Playable from the page even where the recordings folder as a whole is not.
  if (auto allowed = shell.allow_asset_directory(*folder, true); !allowed) {
    log::warn(kTarget, "Could not allow playback from {}: {}", folder->string(), allowed.error());
  }

  const auto microphone_path = *folder / "microphone.wav";
  const auto system_path = *folder / "system-audio.wav";
  // Only the path is settled here; this function creates no mixed file.
  const auto mixed_path = *folder / "meeting.wav";
  // Clears whatever level an earlier recording left behind before the new captures begin to
  // report.
  app.microphone_level->store(0.0f);
  app.system_audio_level->store(0.0f);
  // Normalised settings keep live transcription off, so no live feed is opened. Everything
  // below still carries it through when present: both capture sides send it copies, a failed
  // start closes it, and the worker starts once the meeting row exists.
  std::optional<LiveFeed> live_mixer;
  auto live_sender = [&]() -> std::optional<LiveSender> {
    return live_mixer ? live_mixer->sender() : std::nullopt;
  };
  // Both track writers get this same origin, and the stop measures the meeting's duration from it.
  const auto start = MonoClock::now();

  auto backend = capture_backend();
  auto microphone = open_recording_microphone(*backend, microphone_name, microphone_path, start, app.microphone_level,
                                              live_sender());
  if (!microphone) return std::unexpected(microphone.error());

  // Undoes the microphone half for each later refusal. The stream goes first so that capture has
  // ended before its writer is finalized. Unlike a normal stop, the stream is destroyed on the
  // calling thread.
  auto cleanup_a = [&] {
    microphone->stream.reset();
    (void)stop_track_writer(microphone->writer);
    if (live_mixer) stop_live_transcription(*live_mixer);
  };

  auto system_writer = spawn_track_writer(system_path, kSystemAudioRate, start);
  if (!system_writer) {
    cleanup_a();
    return std::unexpected(system_writer.error());
  }
  system_writer->sink.live = live_sender();

  SystemAudioWorker worker;
  worker.loopback_stop = std::make_shared<std::atomic<bool>>(false);
  worker.stop_ack = std::make_shared<OneShot<StopAck>>();
  // The writer is split: its control stays here for stopping and finalizing, while its sink moves
  // to the capture thread that feeds it.
  worker.writer = std::move(system_writer->control);
  auto start_report = std::make_shared<OneShot<StartReport>>();
  // The stop flag and the acknowledgement are shared with `worker`, which is how
  // stop_loopback_worker reaches the thread. The shell is passed as a plain pointer, so it must
  // outlive that thread.
  LoopbackWorkerInput input{start_report,
                            std::move(system_writer->sink),
                            &shell,
                            worker.stop_ack,
                            worker.loopback_stop,
                            std::make_shared<std::atomic<bool>>(false),
                            app.system_audio_level,
                            backend,
                            kSystemAudioRate};
  // The std::thread constructor throws when the system cannot create a thread. No capture is
  // running then, so only the writer and the microphone half need undoing.
  try {
    worker.thread = std::thread([input = std::move(input)]() mutable {
      set_current_thread_name("quorvane-wasapi-loopback");
      run_system_audio_loopback(std::move(input));
    });
  } catch (const std::system_error& e) {
    (void)stop_track_writer(worker.writer);
    cleanup_a();
    return fail(fmt::format("Failed to start Windows system-audio worker: {}", e.what()));
  }

  std::optional<StartReport> report;
  start_report->wait_until(std::chrono::steady_clock::now() + kLoopbackStartLimit, report);
  // An empty report means none arrived within the limit; a report holding an error means the
  // worker answered but could not start. The second `*` looks inside the report itself.
  if (!report || !*report) {
    std::string text = report ? "System audio could not start: " + report->error()
                              : std::string("Windows system audio did not start within eight seconds");
    // The capture is told to stop before its writer is, and a worker still stuck in start-up is
    // left to the watched join instead of blocking this return.
    stop_loopback_worker(worker);
    // A writer that fails to stop replaces the start-up message, so the caller sees the writer's
    // error alone.
    if (auto stopped = stop_track_writer(worker.writer); !stopped) text = stopped.error();
    cleanup_a();
    return fail(text);
  }
  log::info(kTarget, "Capturing Windows system audio from {}", **report);

  Meeting meeting;
  meeting.id = id;
  meeting.title = title;
  meeting.status = "recording";
  meeting.started_at = started_at;
  meeting.microphone_path = path_to_string(microphone_path);
  meeting.system_audio_path = path_to_string(system_path);
  meeting.created_at = started_at;

  // Inserted only after both captures run, so the refusals above never leave a row in `recording`.
  if (auto inserted = insert_recording_meeting(store.connection, id, title, started_at, meeting.microphone_path,
                                               meeting.system_audio_path);
      !inserted) {
    stop_loopback_worker(worker);
    (void)stop_track_writer(worker.writer);
    cleanup_a();
    return fail("Failed to save meeting: " + inserted.error());
  }

  std::optional<LiveTranscription> live_transcription;
  if (live_mixer) {
    live_transcription = start_live_transcription(shell, app.transcriber_slot, live_mixer->samples());
    if (!live_transcription->running()) {
      // Without a worker nothing drains the live buffer: close the feed; the recording goes on.
      stop_live_transcription(*live_mixer);
      live_mixer.reset();
      live_transcription.reset();
    }
  }

  auto recording = std::make_unique<ActiveRecording>();
  recording->meeting_id = id;
  recording->title = title;
  recording->started_at = started_at;
  recording->microphone_path = microphone_path;
  recording->system_audio_path = system_path;
  recording->mixed_audio_path = mixed_path;
  recording->microphone_stream = std::move(microphone->stream);
  recording->microphone_writer = std::move(microphone->writer);
  recording->system_audio = std::move(worker);
  recording->live_mixer = std::move(live_mixer);
  recording->live_transcription = std::move(live_transcription);
  recording->start = start;
  recording->microphone_sample_rate = microphone->sample_rate;
  // From here the store owns the streams, writers and thread, and a non-null pointer is what marks
  // a meeting as being recorded.
  store.recording = std::move(recording);
  // Must follow the hand-over: a return before this line deletes both tracks and the folder.
  leftovers.keep = true;
  return meeting;
}

Result<Meeting> record_start_worker(AppState& app, ShellPort& shell, const std::optional<std::string>& title,
                                    const std::optional<std::string>& microphone_name) {
  std::optional<std::string> recording_directory;
  {
    // Each lock in this function is confined to its own block, so no two of them are held at once.
    auto settings = app.settings.lock();
    recording_directory = settings->recording_directory;
  }
  {
    auto test = app.mic_test_stream.lock();
    // Ends a running microphone test before the recording opens its own stream.
    test->reset();
  }
  unload_model_if_idle(app, shell, "record_only_meeting");
  app.recording_active->store(true);

  Result<Meeting> result = fail(std::string());
  {
    auto store = app.meeting_store.lock();
    // Set again under the lock: a stop that ran while this start waited has cleared it.
    app.recording_active->store(true);
    result = begin_meeting_recording(*store, app, shell, title, microphone_name, recording_directory);
    // A refusal because another meeting is being recorded must leave the flag set, since that
    // meeting is still live.
    if (!result && result.error() != "A meeting is already being recorded") app.recording_active->store(false);
  }
  if (!result) return result;

  bool local_notes = false;
  {
    auto settings = app.settings.lock();
    local_notes = settings->meeting_local_notes_enabled;
  }
  if (local_notes) {
    auto store = app.meeting_store.lock();
    // Runs under a second lock, after the recording has begun. If the update fails, the start
    // still succeeds and returns the meeting as first built.
    if (auto updated = set_meeting_auto_summary(store->connection, result->id)) result = *updated;
  }
  refresh_tray_state(app, shell);
  announce_meeting(shell, *result);
  return result;
}

Result<Meeting> finish_meeting_recording(MeetingStore& store, AppState& app) {
  // Empties the store at once, so even a stop that fails below leaves no active recording, and a
  // second stop gets the error that follows.
  std::unique_ptr<ActiveRecording> recording = std::move(store.recording);
  if (!recording) {
    app.recording_active->store(false);
    return fail(std::string("No meeting is currently recording"));
  }
  // Kept separately because track_check reads the figures only after the writers have been
  // stopped.
  auto microphone_counters = recording->microphone_writer.counters;
  std::shared_ptr<TrackCounters> system_counters;
  if (recording->system_audio) system_counters = recording->system_audio->writer.counters;

  log::info(kTarget, "Meeting stop: releasing microphone capture");
  // Returns without waiting for the device, so a slow driver cannot hold up finalizing the track.
  release_microphone(std::move(recording->microphone_stream));
  std::optional<std::string> finalize_error;
  // A failure here does not end the stop: the system track must still be released and finalized.
  if (auto s = stop_track_writer(recording->microphone_writer); !s) {
    log::error(kTarget, "Failed to finalize microphone track: {}", s.error());
    finalize_error = s.error();
  }

  log::info(kTarget, "Meeting stop: releasing system-audio capture");
  if (recording->system_audio) {
    stop_loopback_worker(*recording->system_audio);
    if (auto s = stop_track_writer(recording->system_audio->writer); !s) {
      log::error(kTarget, "Failed to finalize system-audio track: {}", s.error());
      // The first error is the one reported; a later one appears only in the log.
      if (!finalize_error) finalize_error = s.error();
    }
  }
  log::info(kTarget, "Meeting tracks finalized (mic={}Hz, system={}Hz)", recording->microphone_sample_rate,
            recording->system_audio ? kSystemAudioRate : 0u);

  // The feed is closed first, so that the samples it still held reach the worker's last cycle.
  if (recording->live_mixer) stop_live_transcription(*recording->live_mixer);
  if (recording->live_transcription) finish_live_transcription(*recording->live_transcription);

  RecordingCheck check;
  if (microphone_counters) check.microphone = track_check(*microphone_counters, recording->microphone_sample_rate);
  if (system_counters) check.system = track_check(*system_counters, kSystemAudioRate);
  // Stored before the failure branch, so an interrupted meeting gets its check too. Failing to
  // store it is only logged.
  if (auto stored = store_recording_check(store.connection, recording->meeting_id, check); !stored) {
    log::warn(kTarget, "Could not persist recording checks: {}", stored.error());
  }

  // Cleared ahead of the returns below, so a failed stop does not leave the program looking as if
  // it were recording.
  app.recording_active->store(false);
  if (finalize_error) return fail(end_unfinalized_recording(store, *recording, *finalize_error));

  const std::string ended_at = clock::now_rfc3339();
  const auto now = MonoClock::now();
  // A start at 100.0 s and a stop at 163.5 s give 63.5; a clock reading not past the start gives 0
  // instead of a negative duration.
  const double duration = now > recording->start ? std::chrono::duration<double>(now - recording->start).count() : 0.0;
  auto update = store.connection.prepare(
      "UPDATE meetings SET status = 'processing', ended_at = ?2, duration_seconds = ?3 WHERE id = ?1");
  Status updated = update ? update->bind(1, recording->meeting_id).bind(2, ended_at).bind(3, duration).run()
                          : Status(std::unexpected(update.error()));
  // Returning here also skips the transcription job, since the row has not moved to `processing`.
  if (!updated) return fail(fmt::format("Failed to finalize meeting record: {}. {}", updated.error(), kFinishedAtNextStart));
  upsert_processing_job(store.connection, recording->meeting_id, "transcription", "running", std::nullopt);

  Meeting meeting;
  // Highlights are read back from the library because the active recording does not supply them;
  // if the read fails they keep their default.
  if (auto stored = get_meeting(store.connection, recording->meeting_id)) meeting.highlights = stored->highlights;
  meeting.id = recording->meeting_id;
  meeting.title = recording->title;
  meeting.status = "processing";
  meeting.started_at = recording->started_at;
  meeting.ended_at = ended_at;
  meeting.duration_seconds = duration;
  meeting.microphone_path = path_to_string(recording->microphone_path);
  meeting.system_audio_path = path_to_string(recording->system_audio_path);
  meeting.mixed_audio_path = path_to_string(recording->mixed_audio_path);
  meeting.created_at = recording->started_at;
  return meeting;
}

}  // namespace qv
