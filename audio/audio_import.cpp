#include "audio/audio_import.hpp"

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/shell_port.hpp"
#include "app/support/clock.hpp"
#include "app/support/log.hpp"
#include "app/support/os_error.hpp"
#include "app/support/random.hpp"
#include "app/support/text.hpp"
#include "audio/import_leftovers.hpp"
#include "audio/meeting_folders.hpp"
#include "audio/resample.hpp"
#include "audio/sample_convert.hpp"
#include "processing/processing_run.hpp"
#include "processing/stop_retry_workers.hpp"
#include "storage/meeting_events.hpp"
#include "storage/meeting_queries.hpp"
#include "storage/record_json.hpp"

namespace qv {
namespace {

constexpr auto kTurnPoll = std::chrono::milliseconds(150);
constexpr const char* kRecordingInProgress =
    "A recording is in progress \xE2\x80\x94 import this file after the meeting ends.";

// The checks made before anything is touched: when the import is called, and again when it gets
// its turn after another import.
std::optional<std::string> refusal_before_turn(AppState& app) {
  {
    auto slot = app.processing_slot.lock();
    if (slot->has_value()) return std::string("Wait for the current meeting to finish processing");
  }
  if (app.recording_active->load()) return std::string(kRecordingInProgress);
  return std::nullopt;
}

std::optional<std::string> refusal_under_store(const MeetingStore& store) {
  if (store.library_error) return *store.library_error;
  if (store.recording) return std::string("Stop the current recording before importing audio");
  return std::nullopt;
}

// Waits while another import runs. A recording that starts meanwhile refuses the import at once
// rather than after the other import's run, which pauses for the recording anyway.
Result<std::unique_lock<std::timed_mutex>> wait_for_import_turn(AppState& app) {
  std::unique_lock turn(app.import_turn, std::defer_lock);
  while (!turn.try_lock_for(kTurnPoll)) {
    if (app.recording_active->load()) return fail(std::string(kRecordingInProgress));
  }
  if (auto refused = refusal_before_turn(app)) return fail(*refused);
  return turn;
}

// Keeps an import's folder among those exports keep out of (AppState::import_folders) until the
// import ends; by then its meeting's row, if any, protects it.
struct ImportFolderClaim {
  AppState& app;
  std::filesystem::path folder;
  ~ImportFolderClaim() { std::erase(*app.import_folders.lock(), folder); }
};

void remove_folder_quietly(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

// Runs the queued meeting, waiting while a stop's or a retry's run holds the slot; the wait can
// be cancelled like a stop's (cancel_meeting_processing).
Result<Meeting> process_imported_meeting(AppState& app, ShellPort& shell, const Meeting& meeting, SpeechModel* model,
                                         std::chrono::milliseconds retry_every) {
  Flag cancel_wait = make_flag();
  app.waiting_imports.lock()->insert_or_assign(meeting.id, cancel_wait);
  auto processed = process_when_slot_free(app, shell, meeting, *cancel_wait, false, model, retry_every, [] {});
  app.waiting_imports.lock()->erase(meeting.id);
  return processed;
}

}  // namespace

Result<Meeting> import_audio_worker(AppState& app, ShellPort& shell, const std::filesystem::path& path,
                                    SpeechModel* model, std::chrono::milliseconds retry_every) {
  if (auto refused = refusal_before_turn(app)) return fail(*refused);
  auto turn = wait_for_import_turn(app);
  if (!turn) return fail(turn.error());
  std::optional<std::string> recording_directory;
  {
    auto settings = app.settings.lock();
    recording_directory = settings->recording_directory;
  }
  {
    // The store is held only for the checks: decoding a long file takes minutes, and the library
    // reads and a recording start must not wait that long. Imports wait for each other through
    // their turn instead.
    auto store = app.meeting_store.lock();
    if (auto refused = refusal_under_store(*store)) return fail(*refused);
  }

  const std::string id = random::uuid_v4();
  const std::string now = clock::now_rfc3339();
  std::string title = "Imported audio";
  const std::string stem = path.stem().native();
  if (!stem.empty() && text::is_valid_utf8(stem)) title = resolve_meeting_title(stem);
  std::optional<std::string> extension;
  if (std::string ext = path.extension().native(); ext.size() > 1 && text::is_valid_utf8(ext)) extension = ext.substr(1);

  // The file is opened, probed and its track checked before any folder is made, so a file that
  // cannot be imported gets its own refusal and leaves nothing behind.
  auto decoder = AudioFileDecoder::open(path);
  if (!decoder) return std::unexpected(decoder.error());

  // Made and claimed in one step, so no export lands in it before it is claimed.
  auto folder = [&] {
    auto claimed = app.import_folders.lock();
    auto made = create_new_meeting_folder(recordings_root(recording_directory), meeting_folder_name(now, title, id));
    if (made) claimed->push_back(*made);
    return made;
  }();
  if (!folder) return fail("Could not create the imported meeting folder: " + folder.error());
  const ImportFolderClaim claim{app, *folder};
  // Marked before anything is written into it, until the library row names it: a kill in between
  // leaves a marked folder that the next start removes.
  if (auto marked = mark_import_in_progress(*folder); !marked) {
    remove_folder_quietly(*folder);
    return fail("Could not create the imported meeting folder: " + marked.error());
  }
  // Playable from the page even where the recordings folder as a whole is not.
  if (auto allowed = shell.allow_asset_directory(*folder, true); !allowed) {
    log::warn("quorvane::meeting", "Could not allow playback from {}: {}", folder->string(), allowed.error());
  }
  const auto wav_path = *folder / "meeting.wav";
  auto decoded = decoder->decode_to_wav(wav_path);
  if (!decoded) {
    remove_folder_quietly(*folder);
    return std::unexpected(decoded.error());
  }
  if (extension) {
    std::error_code ec;
    std::filesystem::copy_file(path, *folder / ("original." + *extension),
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return fail("Could not preserve the original audio file: " + os_error_text(ec));
  }
  const double duration = static_cast<double>(decoded->samples_16k) / static_cast<double>(kSpeechRate);

  Meeting meeting;
  {
    auto store = app.meeting_store.lock();
    // Checked again: a recording may have started while the file was decoded.
    if (auto refused = refusal_under_store(*store)) {
      remove_folder_quietly(*folder);
      return fail(*refused);
    }
    if (auto inserted = insert_imported_meeting(store->connection, id, title, now, duration, path_to_string(wav_path));
        !inserted) {
      return fail("Could not add imported audio to the library: " + inserted.error());
    }
    clear_import_marker(*folder);
    auto stored = get_meeting(store->connection, id);
    if (!stored) return fail(std::string("Imported audio disappeared from the library"));
    meeting = *stored;
  }

  bool local_notes = false;
  {
    auto settings = app.settings.lock();
    local_notes = settings->meeting_local_notes_enabled;
  }
  if (local_notes) {
    auto store = app.meeting_store.lock();
    (void)set_meeting_auto_summary(store->connection, id);
  }
  {
    auto store = app.meeting_store.lock();
    auto queued = queue_meeting_transcription(store->connection, id);
    if (!queued) return std::unexpected(queued.error());
    meeting = *queued;
  }
  (void)emit_meeting_state_changed(shell, meeting);

  return process_imported_meeting(app, shell, meeting, model, retry_every);
}

}  // namespace qv
