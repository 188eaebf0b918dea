#pragma once
// The live transcription worker: while a meeting is recorded it cuts the incoming 16 kHz mono
// audio into speech phrases, transcribes each with the shared transcriber and announces the
// results with `meeting-live-transcript`.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include "app/shell_port.hpp"
#include "app/support/guarded.hpp"
#include "transcription/transcriber.hpp"
#include "transcription/voice_activity.hpp"

namespace qv {

inline constexpr std::chrono::milliseconds LIVE_POLL_INTERVAL{50};

// The live sample buffer: mono 16 kHz samples in stream order. The audio side appends blocks
// with `append_live_samples`; the worker takes the whole content each cycle.
using LiveSamples = std::shared_ptr<Guarded<std::vector<float>>>;
void append_live_samples(Guarded<std::vector<float>>& buffer, std::span<const float> samples);

using SegmenterFactory = std::function<LiveSegmenter()>;
// LiveSegmenter::create: the voice-activity model found beside the program or in the models folder.
SegmenterFactory default_segmenter_factory();

// The handle kept by the recording in progress.
class LiveTranscription {
 public:
  LiveTranscription() = default;
  LiveTranscription(LiveTranscription&&) noexcept = default;
  LiveTranscription& operator=(LiveTranscription&&) noexcept = default;
  ~LiveTranscription();

  std::shared_ptr<std::atomic<bool>> stop_flag() const { return stop_; }
  std::shared_ptr<std::atomic<bool>> busy_flag() const { return busy_; }
  bool running() const { return thread_.joinable(); }
  // Sets the stop flag, waits for the worker and returns its texts.
  std::vector<std::string> stop_and_join();
  // Why the worker ended abnormally, once it has ended; none after a normal end.
  std::optional<std::string> failure() const { return *failure_; }

 private:
  friend LiveTranscription start_live_transcription(ShellPort&, std::shared_ptr<Guarded<Transcriber>>, LiveSamples,
                                                    SegmenterFactory);
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::vector<std::string>> texts_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::optional<std::string>> failure_ = std::make_shared<std::optional<std::string>>();
  std::thread thread_;
};

// Starts the worker thread and returns at once; the worker makes its segmenter with
// `make_segmenter` (default_segmenter_factory() when none is given).
LiveTranscription start_live_transcription(ShellPort& shell, std::shared_ptr<Guarded<Transcriber>> transcriber_slot,
                                           LiveSamples live_samples, SegmenterFactory make_segmenter);
LiveTranscription start_live_transcription(ShellPort& shell, std::shared_ptr<Guarded<Transcriber>> transcriber_slot,
                                           LiveSamples live_samples);

// The worker body: runs until it sees the stop flag; returns the emitted texts.
std::vector<std::string> run_live_transcription(ShellPort& shell, Guarded<Transcriber>& transcriber_slot,
                                                Guarded<std::vector<float>>& live_samples, const std::atomic<bool>& stop,
                                                std::atomic<bool>& busy, LiveSegmenter segmenter);

}  // namespace qv
