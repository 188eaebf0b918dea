#pragma once
// The live-transcription feed of a recording: the capture side sends a copy of every block of
// both tracks on a bounded channel; the feed's thread converts each track to 16 kHz, lays both
// on the recording's wall clock, mixes them and appends the mix to the live sample buffer that
// the live transcription worker drains.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app/support/result.hpp"
#include "audio/resample.hpp"
#include "audio/track_writer.hpp"
#include "transcription/live_transcription.hpp"

namespace qv {

// Turns the blocks of the two tracks into one 16 kHz mono stream. Each track is resampled on
// its own and its samples follow one another; a track that falls more than half a second
// behind the recording's clock (the loopback delivers nothing while nothing plays) is filled
// with silence up to the clock, so the other track is never held back for long. Samples come
// out once both tracks have reached them, as the clamped sum of the two.
class LiveMixer {
 public:
  explicit LiveMixer(MonoClock::time_point start) : start_(start) {}

  // One block of one track, received at `now`.
  void add(const LiveAudioChunk& chunk, MonoClock::time_point now);
  // A tick without a block: only the clock moves on.
  void advance(MonoClock::time_point now);
  // The mixed samples both tracks have reached; they are handed out once.
  std::vector<float> take_ready();
  // The end of the stream: the resamplers' tails and everything still held, the shorter track
  // padded with silence.
  std::vector<float> finish();

 private:
  struct Track {
    std::uint32_t rate = 0;
    std::optional<StreamingResampler> resampler;
    std::vector<float> held;  // 16 kHz samples not yet mixed
  };
  void align(Track& track, std::uint64_t incoming, MonoClock::time_point now);
  std::vector<float> mix(std::size_t count);

  MonoClock::time_point start_;
  std::array<Track, 2> tracks_;
  std::uint64_t mixed_ = 0;  // samples handed out so far
};

// The feed of one recording: the channel, its sending end for the capture side and the thread
// that mixes into the live sample buffer.
class LiveFeed {
 public:
  // Starts the feed's thread; `start` is the recording's start instant.
  static Result<LiveFeed> open(MonoClock::time_point start, LiveSamples samples);

  LiveFeed(LiveFeed&&) noexcept = default;
  LiveFeed& operator=(LiveFeed&& other) noexcept;  // stops this feed first
  ~LiveFeed();  // stops a feed that is still running

  // The sending end; copies go into the capture sinks. Only while the feed is open.
  const std::optional<LiveSender>& sender() const { return sender_; }
  const LiveSamples& samples() const { return samples_; }
  bool running() const { return thread_.joinable(); }

 private:
  friend void stop_live_transcription(LiveFeed& feed);
  LiveFeed() = default;

  std::optional<LiveSender> sender_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
  LiveSamples samples_;
};

// Closes the feed's sending end, tells its thread to stop and waits for it; the thread appends
// what it still holds before it ends. A thread that ended abnormally is passed over silently.
void stop_live_transcription(LiveFeed& feed);

// The recording stop's end of the live worker: stop flag, a wait while a phrase is being
// transcribed (checked every 50 ms), the join, and the number of draft texts in the log. The
// texts themselves are dropped: the stored transcript comes from processing.
void finish_live_transcription(LiveTranscription& live);

}  // namespace qv
