#pragma once
// The one shared state of the running program. Created once at start-up and never replaced.
// Where locks nest the order is: import_turn, meeting_store, import_folders, processing_slot, transcriber_slot,
// settings.
#include <atomic>
#include <bit>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/cancel_registry.hpp"
#include "app/settings.hpp"
#include "app/support/guarded.hpp"
#include "audio/active_recording.hpp"
#include "audio/mic_test.hpp"
#include "storage/database.hpp"
#include "transcription/transcriber.hpp"

namespace qv {

using Flag = std::shared_ptr<std::atomic<bool>>;

inline Flag make_flag(bool value = false) { return std::make_shared<std::atomic<bool>>(value); }

// A 32-bit float kept as bits in an atomic.
class LevelCell {
 public:
  void store(float value) { bits_.store(std::bit_cast<std::uint32_t>(value), std::memory_order_relaxed); }
  float load() const { return std::bit_cast<float>(bits_.load(std::memory_order_relaxed)); }

 private:
  std::atomic<std::uint32_t> bits_{0};
};

struct LibraryFolderIndex;

struct MeetingStore {
  Database connection;
  // The export check's record of the library's folders (commands/export_destination.cpp).
  std::shared_ptr<LibraryFolderIndex> folder_index;
  std::unique_ptr<ActiveRecording> recording;  // the recording slot; null when idle
  std::optional<std::string> library_error;
};

struct SpeakerLabelingQueue {
  std::deque<std::string> waiting;
  std::optional<std::string> current;
};

struct AppState {
  std::shared_ptr<Guarded<Transcriber>> transcriber_slot = std::make_shared<Guarded<Transcriber>>();
  std::shared_ptr<CancelRegistry> cancel_registry = std::make_shared<CancelRegistry>();
  std::shared_ptr<std::atomic<std::uint64_t>> model_last_used_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
  Flag idle_watcher_stop = make_flag();
  Flag cancel_running_processing = make_flag();
  Flag recording_active = make_flag();
  Flag speaker_labeling_cancel = make_flag();
  Flag note_generation_cancel = make_flag();
  Guarded<Settings> settings;
  // Set at start-up when settings that could not be read were reset; the page takes it once.
  Guarded<std::optional<std::string>> settings_notice;
  Guarded<MeetingStore> meeting_store;
  std::shared_ptr<LevelCell> microphone_level = std::make_shared<LevelCell>();
  std::shared_ptr<LevelCell> system_audio_level = std::make_shared<LevelCell>();
  Guarded<std::optional<std::string>> processing_slot;
  // The meetings that stop workers are handing to processing, each with the flag that cancels
  // it while it waits for another meeting's run (several stops can wait at once).
  Guarded<std::map<std::string, Flag>> finalizing_slot;
  // Imports run one at a time: each holds its turn from its checks to the end of its run, so a
  // second import waits for the first instead of racing it for processing_slot.
  std::timed_mutex import_turn;
  // Imported meetings whose run waits for another meeting's (a stop's or a retry's), each with
  // the flag that cancels the wait. They leave the tray as it is.
  Guarded<std::map<std::string, Flag>> waiting_imports;
  // The folders of imports being decoded: they exist, and are written, before their meeting's
  // row. Exports keep out of them as out of any meeting's folder (taken under meeting_store).
  Guarded<std::vector<std::filesystem::path>> import_folders;
  Guarded<SpeakerLabelingQueue> speaker_labeling_queue;
  Guarded<std::unique_ptr<MicTest>> mic_test_stream;
  // Held while the tray's state is read and set (refresh_tray_state); taken before, never
  // while, any of the locks above.
  std::mutex tray_update;
};

}  // namespace qv
