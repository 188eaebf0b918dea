/*
 * Plain value types without methods, filled by one part of the program and read by another.
 * Members own their data, so a copied record shares nothing with its source. Numbers and flags
 * start at zero or false, which keeps partly filled records well defined, and std::optional keeps
 * "absent" apart from an empty text or a zero.
 */
#pragma once
// The records the meeting library, the recorder, the processing runs and the commands hand to
// one another. Field order is the declared order of their JSON forms.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv {

struct Meeting {
  std::string id;
  std::string title;
  std::string status;  // recording, processing, ready, recorded, interrupted
  std::string started_at;
  std::optional<std::string> ended_at;
  double duration_seconds = 0.0;
  // The recording row writer takes these two track paths, the import writer only a mixed path, so
  // code that looks for audio has to consider all three.
  std::string microphone_path;
  std::string system_audio_path;
  std::optional<std::string> mixed_audio_path;
  std::string transcript;
  std::string summary;
  std::vector<std::string> action_items;
  std::map<std::string, std::string> local_notes;
  std::optional<std::string> processing_error;
  std::string created_at;
  std::optional<std::string> template_id;
  std::optional<std::string> transcription_model;
  std::optional<std::string> language;
  bool auto_summary = false;
  std::vector<double> highlights;
};

struct TranscriptSegment {
  double start_seconds = 0.0;
  double end_seconds = 0.0;
  std::string text;
  std::optional<std::string> speaker;
};

struct ProcessingJob {
  // Built from meeting and kind, so a meeting has one job of each kind; running it again updates
  // that job.
  std::string id;  // "<meeting id>:<kind>"
  std::string meeting_id;
  std::string kind;    // transcription, speakers
  std::string status;  // running, completed, failed, cancelled, interrupted
  std::optional<std::string> error;
  std::string created_at;
  std::string updated_at;
};

struct SummaryTemplate {
  std::string id;
  std::string name;
  std::string description;
  std::string prompt;
  bool built_in = false;
};

struct SavedTrackCheck {
  double written_seconds = 0.0;
  bool sound_detected = false;
  bool finalized = false;
  bool had_errors = false;
};

// An empty track differs from a present one with written_seconds 0: the first becomes null in
// JSON, the second an object.
struct RecordingCheck {
  std::optional<SavedTrackCheck> microphone;
  std::optional<SavedTrackCheck> system;
};

struct TrackHealth {
  double written_seconds = 0.0;
  double write_age_seconds = 0.0;
  // May be empty or not finite; both become null in JSON.
  std::optional<double> signal_age_seconds;
  std::uint64_t dropped_samples = 0;
  bool write_failed = false;
  bool capture_failed = false;
};

struct UpdateStatus {
  bool update_available = false;
  std::string latest_version;
  std::string description;
  std::string current_version;
  bool managed_by_store = false;
};

struct SpeakerModelStatus {
  bool downloaded = false;
  bool is_downloading = false;
  std::uint64_t size_bytes = 0;
  std::uint64_t installed_bytes = 0;
};

}  // namespace qv
