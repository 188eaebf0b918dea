/*
 * Turns one meeting's recorded or imported audio into a stored transcript with notes, or puts the
 * meeting back to `recorded` with the reason. A run claims processing_slot, settles which mix to
 * use, transcribes it piece by piece, builds the notes and stores everything in one transaction.
 * RunContext carries the run's inputs and mix path through these steps, and errors travel up as
 * text, with the exact cancellation text telling a cancel from a failure. Cancelling is
 * cooperative: the steps poll one flag in AppState, which the claim clears. The slot must be
 * claimed before process_claimed_meeting, which gives it back on each of its return paths.
 */
#include "processing/processing_run.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "app/shell_port.hpp"
#include "app/support/clock.hpp"
#include "app/support/json.hpp"
#include "app/support/log.hpp"
#include "app/support/os_error.hpp"
#include "app/support/text.hpp"
#include "audio/mixing.hpp"
#include "audio/resample.hpp"
#include "audio/wav_file.hpp"
#include "audio/wav_repair.hpp"
#include "processing/audio_retention.hpp"
#include "processing/local_notes.hpp"
#include "processing/meeting_files.hpp"
#include "storage/meeting_events.hpp"
#include "storage/meeting_paths.hpp"
#include "storage/meeting_queries.hpp"
#include "storage/record_json.hpp"
#include "transcription/memory_check.hpp"
#include "transcription/model_unloading.hpp"

namespace qv {
namespace fs = std::filesystem;
namespace {

// Also bounds how long a cancel goes unnoticed during a pause, since wait_while_recording reads
// the flag once per poll.
constexpr auto kPausePoll = std::chrono::milliseconds(150);
constexpr const char* kLogMeeting = "quorvane::meeting";

// The guard returned by lock() is a temporary that lives to the end of the return expression, so
// the slot stays locked for the whole call and is free again before the next one.
class SharedTranscriberModel : public SpeechModel {
 public:
  explicit SharedTranscriberModel(AppState& state) : state_(state) {}
  Status ensure_loaded(bool allow_low_memory) override {
    return state_.transcriber_slot->lock()->ensure_loaded(allow_low_memory);
  }
  Result<std::string> transcribe(std::span<const float> samples) override {
    return state_.transcriber_slot->lock()->transcribe(samples);
  }

 private:
  AppState& state_;
};

// Holds references only, so it must not outlive the process_claimed_meeting call that builds it.
// mix_path starts empty and is set by produce_segments before the first step that reads it.
struct RunContext {
  const Meeting& meeting;
  AppState& state;
  ShellPort& shell;
  SpeechModel& model;
  fs::path mix_path;
  bool allow_low_memory = false;
  // Set once a track other than the mix is transcribed. Those segments are not sent while they are
  // found, so process_claimed_meeting sends them after the merge.
  bool source_track_transcribed = false;

  bool cancelled() const { return state.cancel_running_processing->load(); }

  // Callers count whole 20-second pieces, so the last short piece would run past the end; the min
  // caps it. A 50-second meeting reports 20, 40 and then 50 rather than 60.
  void emit_progress(std::string_view phase, double seconds) const {
    double total = meeting.duration_seconds;
    json::Json payload = {{"meetingId", meeting.id},
                          {"phase", std::string(phase)},
                          {"processedSeconds", json::number(std::min(seconds, total))},
                          {"totalSeconds", json::number(total)}};
    (void)shell.emit_all("meeting-processing-progress", json::to_compact(payload));
  }

  void emit_segment(const TranscriptSegment& segment) const {
    json::Json payload = {{"meetingId", meeting.id}, {"segment", serialize_transcript_segment(segment)}};
    (void)shell.emit_all("meeting-transcript-segment", json::to_compact(payload));
  }
};

Status cancellation() { return fail(std::string(kProcessingCancelled)); }

// Yields to a recording in progress: one "paused" event, then a check every 150 ms.
Status wait_while_recording(const RunContext& ctx) {
  // With no recording active this returns ok without reading the cancel flag, so callers check for
  // cancellation themselves.
  if (!ctx.state.recording_active->load()) return ok();
  ctx.emit_progress("paused", 0.0);
  while (ctx.state.recording_active->load()) {
    if (ctx.cancelled()) return cancellation();
    std::this_thread::sleep_for(kPausePoll);
  }
  return ok();
}

// The error_code overload reports failure without throwing, and a file that is already gone is not
// an error.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Builds meeting.wav from the two tracks, 20 seconds at a time, through meeting.wav.partial.
Status rebuild_mix(const RunContext& ctx, const fs::path& partial) {
  const fs::path microphone = ctx.meeting.microphone_path;
  const fs::path system = ctx.meeting.system_audio_path;
  // Both tracks are repaired before anything opens them, because the gain measurement and the
  // readers below work on the repaired files.
  if (auto r = repair_interrupted_wav(microphone); !r) return r;
  if (auto r = repair_interrupted_wav(system); !r) return r;
  // The gains are settled in a pass of their own before mixing, so that one set of gains applies
  // to the whole meeting and not to each piece separately.
  auto gains = measure_track_gains(microphone, system, *ctx.state.cancel_running_processing);
  if (!gains) return fail(gains.error());

  auto mic_reader = WavReader::open(microphone);
  if (!mic_reader) return fail("Failed to read microphone track: " + mic_reader.error());
  auto sys_reader = WavReader::open(system);
  if (!sys_reader) return fail("Failed to read system-audio track: " + sys_reader.error());

  auto writer = WavWriter::create(partial, kSpeechRate, 1, 16);
  if (!writer) return fail("Failed to create mixed meeting audio: " + writer.error());
  // Closes the writer before deleting the partial file, since some platforms refuse to delete a
  // file that is still open. Usable only until finalize; the later cancel check removes the file
  // itself.
  auto cancel_now = [&]() {
    writer->close_quietly();
    remove_quietly(partial);
    return cancellation();
  };
  if (ctx.cancelled()) return cancel_now();

  double processed = 0.0;
  auto mixed = mix_track_pieces(*mic_reader, *sys_reader, *gains, [&](std::span<const std::int16_t> pcm) -> Status {
    if (auto w = writer->write_samples(pcm.data(), pcm.size()); !w) return fail("Failed to write mixed audio: " + w.error());
    processed += kPieceSeconds;
    ctx.emit_progress("mixing", processed);
    if (ctx.cancelled()) return cancel_now();
    return ok();
  });
  // A cancel inside the callback comes back here as the cancellation text, so it reaches
  // produce_segments unchanged and is not mistaken for a mixing failure.
  if (!mixed) return mixed;
  if (auto f = writer->finalize(); !f) return fail("Failed to finalize mixed meeting audio: " + f.error());
  if (ctx.cancelled()) {
    remove_quietly(partial);
    return cancellation();
  }
  std::error_code ec;
  // The mix path is touched only here, after the WAV is finalized, so any earlier failure or
  // cancel leaves a previous mix as it was.
  fs::rename(partial, ctx.mix_path, ec);
  if (ec) return fail("Failed to publish mixed meeting audio: " + os_error_text(ec));
  return ok();
}

// Reads the track in 20-second pieces and transcribes each on its own; a piece with text becomes
// one segment. An empty result is a success and means no text was found, which produce_segments
// takes as the cue to try the original tracks.
Result<std::vector<TranscriptSegment>> transcribe_meeting_track(RunContext& ctx, const fs::path& path) {
  if (path != ctx.mix_path) ctx.source_track_transcribed = true;
  const Meeting& m = ctx.meeting;
  bool differs_from_stored_mix = !m.mixed_audio_path || path != fs::path(*m.mixed_audio_path);
  bool is_original_track = path == fs::path(m.microphone_path) || path == fs::path(m.system_audio_path);
  // An original track counts as a source only when it is not itself the stored mix. The phase also
  // decides whether segments are sent live: source segments are held back because the two tracks
  // still have to be merged by time.
  const std::string_view phase = differs_from_stored_mix && is_original_track ? "transcribing_sources" : "transcribing";
  ctx.emit_progress(phase, 0.0);

  if (ctx.cancelled()) return fail(std::string(kProcessingCancelled));
  if (auto w = wait_while_recording(ctx); !w) return fail(w.error());
  auto reader = WavReader::open(path);
  if (!reader) return fail("Failed to read meeting audio: " + reader.error());
  const std::uint32_t rate = reader->sample_rate();
  if (auto loaded = ctx.model.ensure_loaded(ctx.allow_low_memory); !loaded) return fail(loaded.error());

  std::vector<TranscriptSegment> segments;
  // offset is the end of the current piece, not its start: it begins at 20, and the first segment
  // starts at 20 - 20 = 0.
  double offset = kPieceSeconds;
  for (;;) {
    if (auto w = wait_while_recording(ctx); !w) return fail(w.error());
    // The 20 here has to match kPieceSeconds, because start times are counted in pieces and not
    // read from the file. At 48,000 Hz the request is 960,000.
    auto piece = read_track_chunk(*reader, static_cast<std::size_t>(rate) * 20);
    if (!piece) return fail(piece.error());
    if (piece->empty()) return segments;
    std::vector<float> samples = resample_to_16k(*piece, rate);
    if (!samples.empty()) {
      auto text = ctx.model.transcribe(samples);
      if (!text) return fail(text.error());
      auto trimmed = text::trim(*text);
      if (!trimmed.empty()) {
        // The end comes from the samples actually read, so a short last piece is not stretched to
        // 20 seconds. A third piece holding 5 seconds has offset 60, starts at 40 and ends at 45.
        double start = offset - kPieceSeconds;
        TranscriptSegment segment{start, start + static_cast<double>(samples.size()) / kSpeechRate,
                                  std::string(trimmed), std::nullopt};
        if (phase == "transcribing") ctx.emit_segment(segment);
        segments.push_back(std::move(segment));
      }
    }
    ctx.emit_progress(phase, offset);
    // Advances for pieces without text too; otherwise the segments after a silence would be timed
    // too early.
    offset += kPieceSeconds;
    // A cancel takes effect after the piece in work, and after the last piece it still discards
    // the result.
    if (ctx.cancelled()) return fail(std::string(kProcessingCancelled));
  }
}

// Every way the audio and transcription work can end, up to the stored transcript.
Result<std::vector<TranscriptSegment>> produce_segments(RunContext& ctx) {
  const Meeting& m = ctx.meeting;
  // A meeting with at least one track path was recorded here; one with only a mix path was
  // imported, and its mix cannot be rebuilt.
  const bool recorded_mode = !m.microphone_path.empty() || !m.system_audio_path.empty();
  if (!recorded_mode && !(m.mixed_audio_path && !m.mixed_audio_path->empty()))
    return fail("The meeting audio is no longer available");
  if (m.mixed_audio_path) {
    ctx.mix_path = *m.mixed_audio_path;
  } else {
    auto folder = stored_path_parent(m.microphone_path);
    if (!folder) return fail("Meeting has no audio folder");
    ctx.mix_path = *folder / "meeting.wav";
  }

  if (!recorded_mode) {
    if (!is_readable_wav(ctx.mix_path)) return fail("The imported meeting audio file is missing");
  } else {
    // The mix is rebuilt when it is unreadable, and also when both tracks are readable, even if a
    // good mix exists. A readable mix with a track missing is used as it stands.
    const bool mix_ok = is_readable_wav(ctx.mix_path);
    const bool both_tracks_ok = !m.microphone_path.empty() && !m.system_audio_path.empty() &&
                                is_readable_wav(m.microphone_path) && is_readable_wav(m.system_audio_path);
    if (!mix_ok || both_tracks_ok) {
      fs::path partial = ctx.mix_path;
      partial.replace_extension("wav.partial");
      if (auto rebuilt = rebuild_mix(ctx, partial); !rebuilt) {
        // A cancel ends the run even if an older mix would do. Any other rebuild failure is fatal
        // only when no readable mix is left to fall back on.
        if (rebuilt.error() == kProcessingCancelled) return fail(rebuilt.error());
        if (!is_readable_wav(ctx.mix_path)) return fail(rebuilt.error());
        log::warn(kLogMeeting, "Keeping saved meeting mix after rebuild failed: {}", rebuilt.error());
        remove_quietly(partial);
      }
    }
  }

  if (ctx.cancelled()) return fail(std::string(kProcessingCancelled));
  if (auto w = wait_while_recording(ctx); !w) return fail(w.error());

  auto segments = transcribe_meeting_track(ctx, ctx.mix_path);
  if (!segments) return segments;
  // Text from the mix settles the matter; the tracks below are tried only when the mix gave none.
  if (!segments->empty()) return segments;

  std::optional<std::string> first_error;
  std::vector<TranscriptSegment> recovered;
  for (const std::string* track : {&m.microphone_path, &m.system_audio_path}) {
    if (track->empty()) continue;
    fs::path path(*track);
    std::error_code ec;
    // Skips a track that is the mix just tried, or whose file is gone.
    if (path == ctx.mix_path || !fs::exists(path, ec)) continue;
    log::info(kLogMeeting, "Mixed transcript was empty; trying an original audio track");
    auto found = transcribe_meeting_track(ctx, path);
    if (!found) {
      // A cancel or a memory error ends the run at once. Other errors are noted, and the remaining
      // track still gets its chance; the first one is reported only if nothing is recovered.
      if (found.error() == kProcessingCancelled || is_memory_error(found.error())) return found;
      log::warn(kLogMeeting, "Could not transcribe an original audio track: {}", found.error());
      if (!first_error) first_error = found.error();
      continue;
    }
    recovered.insert(recovered.end(), found->begin(), found->end());
  }
  if (recovered.empty()) {
    std::string text(kNoSpeechFound);
    if (first_error) text += " Source recovery failed: " + *first_error;
    return fail(std::move(text));
  }
  // Interleaves the two tracks by time. Both are cut at the same 20-second marks, so equal starts
  // are common, and the stable sort keeps the microphone first: microphone 0 and 20 with system 0
  // and 40 give microphone 0, system 0, microphone 20, system 40.
  std::stable_sort(recovered.begin(), recovered.end(),
                   [](const TranscriptSegment& a, const TranscriptSegment& b) { return a.start_seconds < b.start_seconds; });
  return recovered;
}

// The final transaction and what follows it under the meeting_store lock.
Result<Meeting> store_transcript(const RunContext& ctx, const std::vector<TranscriptSegment>& segments,
                                 const ExtractedNotes& notes) {
  const std::string& id = ctx.meeting.id;
  // Held until the function returns, so the commit, the meeting files and the read-back happen
  // without another holder of the lock in between.
  auto store = ctx.state.meeting_store.lock();
  Database& db = store->connection;

  std::string transcript;
  for (const auto& s : segments) {
    auto trimmed = text::trim(s.text);
    if (trimmed.empty()) continue;
    if (!transcript.empty()) transcript += ' ';
    transcript += trimmed;
  }
  // Checked before the transaction begins, so a run without text leaves the rows of an earlier
  // transcript alone.
  if (transcript.empty()) return fail(std::string(kNoSpeechFound));

  auto transaction = db.begin();
  if (!transaction) return fail("Failed to update meeting: " + transaction.error());
  // The old rows go first, so that a retry replaces the transcript and does not add to it.
  auto remove = db.prepare("DELETE FROM transcript_segments WHERE meeting_id = ?1");
  if (!remove) return fail(remove.error());
  remove->bind(1, id);
  if (auto r = remove->run(); !r) return fail(r.error());

  std::string action_items = json::to_compact(json::Json(notes.action_items));
  auto insert = db.prepare(
      "INSERT INTO transcript_segments (meeting_id, start_seconds, end_seconds, text, speaker) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!insert) return fail(insert.error());
  for (const auto& s : segments) {
    // The statement is prepared once and reused; it has to be reset before new values can be
    // bound.
    insert->reset();
    insert->bind(1, id).bind(2, s.start_seconds).bind(3, s.end_seconds).bind(4, s.text).bind(5, s.speaker);
    if (auto r = insert->run(); !r) return fail(r.error());
  }
  auto update = db.prepare(
      "UPDATE meetings SET status = ?2, mixed_audio_path = ?3, transcript = ?4, summary = ?5, action_items = ?6, "
      "processing_error = ?7 WHERE id = ?1");
  if (!update) return fail(update.error());
  // Stores the mix path this run used, which may be new to the row, and clears the error left by
  // an earlier failed run.
  update->bind(1, id).bind(2, "ready").bind(3, stored_path_text(ctx.mix_path)).bind(4, transcript)
      .bind(5, notes.summary).bind(6, action_items).bind(7, std::nullopt);
  if (auto r = update->run(); !r) return fail(r.error());
  // The job is completed in the transcript's own transaction: a process ended right after the
  // commit must not leave a ready meeting whose job start-up then calls interrupted.
  upsert_processing_job(db, id, "transcription", "completed", std::nullopt);
  if (auto c = transaction->commit(); !c) return fail("Failed to commit meeting: " + c.error());

  // Follows the commit, because it is given only the meeting's id and not the new transcript.
  write_meeting_files(*store, id);
  auto stored = get_meeting(db, id);
  if (!stored) return fail("Meeting disappeared after processing");
  return *stored;
}

// The common end of a run, reached once on success, failure and cancel alike. Skipping it would
// leave the slot taken and every later claim refused.
void finish_run(AppState& state, ShellPort& shell) {
  release_processing_slot(state);
  state.model_last_used_ms->store(clock::now_unix_millis());
  unload_model_if_idle(state, shell, "meeting_complete");
}

// Ends a failed or cancelled run and answers with a meeting, so the caller of
// process_claimed_meeting sees a value and not an error.
Meeting fail_run(const RunContext& ctx, const std::string& error) {
  log::error("quorvane", "Meeting processing failed: {}", error);
  std::optional<Meeting> failed;
  {
    // The lock covers the database step only and is released before the events are sent.
    auto store = ctx.state.meeting_store.lock();
    failed = fail_meeting_processing(store->connection, ctx.meeting.id, error, ctx.meeting.mixed_audio_path);
  }
  json::Json payload = {{"meetingId", ctx.meeting.id}, {"message", error}};
  (void)ctx.shell.emit_all(error == kProcessingCancelled ? "meeting-processing-cancelled" : "meeting-processing-error",
                           json::to_compact(payload));
  // Falls back to the meeting as passed in when its row cannot be read back.
  Meeting result = failed ? *failed : ctx.meeting;
  (void)emit_meeting_state_changed(ctx.shell, result);
  finish_run(ctx.state, ctx.shell);
  return result;
}

}  // namespace

// The guard lives to the end of the function. cancel_processing_for_meeting sets the flag under
// the same lock, so a cancel falls wholly before or wholly after the claim.
Status claim_processing_slot(AppState& state, const std::string& meeting_id) {
  auto slot = state.processing_slot.lock();
  if (slot->has_value()) return fail("Meeting " + **slot + " is already being processed");
  *slot = meeting_id;
  // Cleared together with the claim, so a cancel that arrives right after it is not lost.
  state.cancel_running_processing->store(false);
  return ok();
}

// Does not check who holds the slot, so only the worker that claimed it may call this.
void release_processing_slot(AppState& state) { state.processing_slot.lock()->reset(); }

Result<Meeting> process_meeting(const Meeting& meeting, AppState& state, ShellPort& shell, bool allow_low_memory,
                                SpeechModel* model) {
  if (auto claimed = claim_processing_slot(state, meeting.id); !claimed) return fail(claimed.error());
  return process_claimed_meeting(meeting, state, shell, allow_low_memory, model);
}

Result<Meeting> process_claimed_meeting(const Meeting& meeting, AppState& state, ShellPort& shell,
                                        bool allow_low_memory, SpeechModel* model) {
  // Declared before ctx and in the same scope, because ctx may keep a reference to it for the
  // whole run.
  SharedTranscriberModel shared(state);
  RunContext ctx{meeting, state, shell, model ? *model : shared, {}, allow_low_memory, false};

  auto segments = produce_segments(ctx);
  if (!segments) return fail_run(ctx, segments.error());
  if (ctx.source_track_transcribed)
    for (const auto& s : *segments) ctx.emit_segment(s);

  std::string joined;
  for (const auto& s : *segments) {
    if (!joined.empty()) joined += ' ';
    joined += s.text;
  }
  // Built before store_transcript takes the meeting_store lock, so that work does not hold up
  // other users of the store.
  ExtractedNotes notes = build_local_notes(joined);

  auto stored = store_transcript(ctx, *segments, notes);
  if (!stored) {
    // The meeting keeps the status it had (processing) until start-up recovery.
    finish_run(state, shell);
    return fail(stored.error());
  }
  (void)emit_meeting_state_changed(shell, *stored);
  finish_run(state, shell);
  auto pruned = enforce_audio_retention(state);
  // The retention pass may have touched this very meeting, and `stored` was read before it, so the
  // row is read again in that case.
  if (std::find(pruned.begin(), pruned.end(), meeting.id) != pruned.end()) {
    std::optional<Meeting> reread;
    {
      auto store = state.meeting_store.lock();
      reread = get_meeting(store->connection, meeting.id);
    }
    if (reread) {
      (void)emit_meeting_state_changed(shell, *reread);
      return *reread;
    }
  }
  return *stored;
}

// Both callers hold the meeting_store lock around this call, as it works directly on the
// connection.
std::optional<Meeting> fail_meeting_processing(Database& db, const std::string& meeting_id, const std::string& error,
                                               const std::optional<std::string>& stored_mix_path) {
  std::optional<std::string> keep = stored_mix_path;
  // A first run may publish meeting.wav and then fail in transcription, before its path is stored.
  // The file is looked up in the meeting's folder so that the finished mix is not forgotten.
  if (!keep) {
    if (auto meeting = get_meeting(db, meeting_id)) {
      if (auto folder = meeting_folder_from_paths(*meeting)) {
        fs::path mix = *folder / "meeting.wav";
        if (is_readable_wav(mix)) keep = stored_path_text(mix);
      }
    }
  }
  // COALESCE leaves the stored mix path in place when none was passed or found, so a failure never
  // erases it.
  if (auto update = db.prepare(
          "UPDATE meetings SET status = 'recorded', processing_error = ?2, mixed_audio_path = COALESCE(?3, "
          "mixed_audio_path) WHERE id = ?1")) {
    update->bind(1, meeting_id).bind(2, error).bind(3, keep);
    (void)update->run();
  }
  upsert_processing_job(db, meeting_id, "transcription", error == kProcessingCancelled ? "cancelled" : "failed", error);
  return get_meeting(db, meeting_id);
}

}  // namespace qv
