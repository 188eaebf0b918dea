#include "audio/audio_import.hpp"

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/shell_port.hpp"
#include "app/support/clock.hpp"
#include "app/support/log.hpp"
#include "app/support/os_error.hpp"
#include "app/support/random.hpp"
#include "app/support/text.hpp"
#include "audio/meeting_folders.hpp"
#include "audio/resample.hpp"
#include "audio/sample_convert.hpp"
#include "processing/processing_run.hpp"
#include "storage/meeting_events.hpp"
#include "storage/meeting_queries.hpp"
#include "storage/record_json.hpp"

namespace qv {
namespace {

std::optional<std::string> refusal_under_store(const MeetingStore& store) {
  if (store.library_error) return *store.library_error;
  if (store.recording) return std::string("Stop the current recording before importing audio");
  return std::nullopt;
}

void remove_folder_quietly(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

}  // namespace

Result<Meeting> import_audio_worker(AppState& app, ShellPort& shell, const std::filesystem::path& path) {
  {
    auto slot = app.processing_slot.lock();
    if (slot->has_value()) return fail(std::string("Wait for the current meeting to finish processing"));
  }
  if (app.recording_active->load()) {
    return fail(std::string("A recording is in progress \xE2\x80\x94 import this file after the meeting ends."));
  }
  std::optional<std::string> recording_directory;
  {
    auto settings = app.settings.lock();
    recording_directory = settings->recording_directory;
  }
  {
    // The store is held only for the checks; decoding happens without it.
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

  auto folder = create_new_meeting_folder(recordings_root(recording_directory), meeting_folder_name(now, title, id));
  if (!folder) return fail("Could not create the imported meeting folder: " + folder.error());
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

  auto processed = process_meeting(meeting, app, shell, false);
  if (!processed && processed.error().find("is already being processed") != std::string::npos) {
    // Another run took the slot since the first check: the meeting goes back to `recorded`
    // with the reason instead of staying `processing` until the next start.
    std::optional<Meeting> failed;
    {
      auto store = app.meeting_store.lock();
      failed = fail_meeting_processing(store->connection, id, processed.error(), meeting.mixed_audio_path);
    }
    if (failed) (void)emit_meeting_state_changed(shell, *failed);
  }
  return processed;
}

}  // namespace qv
