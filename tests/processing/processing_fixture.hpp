#pragma once
// What the processing-run tests share: a library with a recorded meeting whose two tracks are
// real WAV files, a scripted speech model and a shell that can act on the events it receives.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <mutex>

#include "audio/wav_file.hpp"
#include "processing/processing_run.hpp"
#include "tests/processing/library_fixture.hpp"

namespace qv::test {

// Answers each transcription call from a script: call number (from 0) and sample count in,
// text or error out.
class ScriptedModel : public SpeechModel {
 public:
  using Script = std::function<Result<std::string>(int call, size_t samples)>;
  explicit ScriptedModel(Script script) : script_(std::move(script)) {}
  Status ensure_loaded(bool allow_low_memory) override {
    std::lock_guard lock(mutex_);
    low_memory_flags.push_back(allow_low_memory);
    if (load_error) return fail(*load_error);
    return ok();
  }
  Result<std::string> transcribe(std::span<const float> samples) override {
    std::lock_guard lock(mutex_);
    piece_sizes.push_back(samples.size());
    return script_(calls_++, samples.size());
  }
  std::optional<std::string> load_error;
  std::vector<bool> low_memory_flags;
  std::vector<size_t> piece_sizes;

 private:
  std::mutex mutex_;
  Script script_;
  int calls_ = 0;
};

inline ScriptedModel::Script numbered_pieces() {
  return [](int call, size_t) -> Result<std::string> { return " piece " + std::to_string(call) + " was heard "; };
}

// A RecordingShell that also calls `on_event` (outside its lock) for every event.
class HookedShell : public RecordingShell {
 public:
  Status emit_all(std::string_view event, std::string payload) override {
    if (on_event) on_event(event, payload);
    return RecordingShell::emit_all(event, std::move(payload));
  }
  std::function<void(std::string_view, const std::string&)> on_event;
};

// Mono 16-bit track: a tone of `amplitude` for `seconds`.
inline void write_tone(const std::filesystem::path& path, std::uint32_t rate, double seconds, float amplitude,
                       float frequency = 440.0f) {
  auto writer = WavWriter::create(path, rate);
  ASSERT_TRUE(writer) << writer.error();
  std::vector<std::int16_t> pcm(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = float_to_pcm16(amplitude * std::sin(2.0f * 3.14159265f * frequency * static_cast<float>(i) / rate));
  ASSERT_TRUE(writer->write_samples(pcm.data(), pcm.size()));
  ASSERT_TRUE(writer->finalize());
}

class ProcessingTest : public ::testing::Test {
 protected:
  void SetUp() override { open_library(state, dir / "meetings.sqlite3"); }

  // A meeting as the recorder's stop leaves it: status processing, a running job, both tracks.
  Meeting recorded_meeting(const std::string& id, double seconds, bool with_tracks = true) {
    folder = dir / ("2025-01-01 1000 " + id);
    std::filesystem::create_directories(folder);
    Meeting m;
    m.id = id;
    m.title = "Meeting " + id;
    m.status = "processing";
    m.started_at = "2025-01-01T10:00:00+00:00";
    m.duration_seconds = seconds;
    m.microphone_path = (folder / "microphone.wav").string();
    m.system_audio_path = (folder / "system-audio.wav").string();
    if (with_tracks) {
      write_tone(folder / "microphone.wav", 48000, seconds, 0.3f);
      write_tone(folder / "system-audio.wav", 48000, seconds, 0.1f, 300.0f);
    }
    {
      auto store = state.meeting_store.lock();
      insert_meeting(store->connection, m);
      upsert_processing_job(store->connection, id, "transcription", "running", std::nullopt);
    }
    m.mixed_audio_path = (folder / "meeting.wav").string();  // as the stop hands it over
    return m;
  }
  Meeting stored(const std::string& id) { return *get_meeting(state.meeting_store.lock()->connection, id); }
  std::vector<TranscriptSegment> stored_segments(const std::string& id) {
    return *load_transcript_segments(state.meeting_store.lock()->connection, id);
  }
  std::string job_status(const std::string& id) {
    auto job = find_job(state.meeting_store.lock()->connection, id);
    return job ? job->status : "";
  }
  std::vector<json::Json> payloads(const std::string& event) {
    std::vector<json::Json> out;
    for (const auto& e : shell.events_named(event)) out.push_back(*json::parse(e.payload));
    return out;
  }

  TempDir dir;
  std::filesystem::path folder;
  AppState state;
  HookedShell shell;
};

}  // namespace qv::test
