#pragma once
// The hand-off from capture to a track file. The capture side calls route_captured_chunk for
// every block: it measures the level, notes when sound was last heard and passes the block to
// the track's writer thread through a bounded channel without ever waiting. The writer thread
// owns the WAV file: it back-fills dropped blocks and wall-clock gaps with silence, keeps the
// header valid every 500 ms and keeps the health counters.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/support/result.hpp"
#include "audio/bounded_channel.hpp"

namespace qv {

class LevelCell;

using MonoClock = std::chrono::steady_clock;
using AudioChunk = std::vector<float>;

enum class TrackSource { Microphone = 0, System = 1 };

struct TrackCounters {
  std::atomic<std::uint64_t> written_samples{0};
  std::atomic<std::uint64_t> last_write_ms{0};
  std::atomic<std::uint64_t> last_signal_ms{0};
  std::atomic<std::uint64_t> dropped_samples{0};
  std::atomic<bool> stalled{false};
  std::atomic<bool> finalized{false};
  std::atomic<bool> write_failed{false};
  std::atomic<bool> capture_failed{false};
  // The track reached the largest size a WAV file can describe; later samples were discarded.
  std::atomic<bool> size_limit_reached{false};
};

// The writer's channel: 256 blocks, sending never waits.
using ChunkChannel = BoundedChannel<AudioChunk>;
using ChunkSender = ChannelSender<AudioChunk>;

// The copy of a captured block for the live-transcription feed.
struct LiveAudioChunk {
  std::vector<float> samples;  // mono
  std::uint32_t sample_rate = 0;
  TrackSource source = TrackSource::Microphone;
};
using LiveChannel = BoundedChannel<LiveAudioChunk>;
using LiveSender = ChannelSender<LiveAudioChunk>;

// The sending half of a track writer, copied into the capture side.
struct TrackSink {
  ChunkSender sender;
  MonoClock::time_point start;
  std::shared_ptr<std::atomic<std::uint64_t>> pending_silence;
  std::shared_ptr<TrackCounters> counters;
  // The live-transcription feed's sending end, when the recording has one: every block then
  // also goes out as a LiveAudioChunk.
  std::optional<LiveSender> live;
};

// The control half, kept by the recording.
class TrackWriterControl {
 public:
  TrackWriterControl() = default;
  TrackWriterControl(TrackWriterControl&&) = default;
  TrackWriterControl& operator=(TrackWriterControl&&) = default;
  ~TrackWriterControl();  // detaches a writer that was not stopped: it finalizes by itself

  std::shared_ptr<TrackCounters> counters;
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread thread;
  std::shared_ptr<std::optional<Status>> result;  // written by the thread before it ends
  std::shared_ptr<BoundedChannel<AudioChunk>> channel;  // woken when the writer is told to stop
};

struct TrackWriter {
  TrackSink sink;
  TrackWriterControl control;
};

// Never fails and never waits. Empty blocks are discarded. With a live sender in the sink a copy
// of the block goes to the live feed first; a full live channel drops the copy with a warning.
void route_captured_chunk(AudioChunk&& block, const TrackSink& sink, LevelCell& level,
                          std::uint32_t sample_rate, TrackSource source);

// How often a writer makes the header describe the samples written so far.
inline constexpr std::chrono::milliseconds kTrackHeaderEvery{500};

// Creates (or truncates) the track file, writes its header and starts the writer thread.
// `max_data_bytes` defaults to the largest size a WAV file can describe; a track that reaches
// it stops growing and is flagged (size_limit_reached).
Result<TrackWriter> spawn_track_writer(const std::filesystem::path& path, std::uint32_t sample_rate,
                                       MonoClock::time_point start, std::uint64_t max_data_bytes = 0xFFFFFFDBull,
                                       std::chrono::milliseconds header_every = kTrackHeaderEvery);

// Sets the stop flag, waits for the writer to drain and finalize, and returns its result.
Status stop_track_writer(TrackWriterControl& control);

// Milliseconds since `start` (0 when the clock went backwards).
std::uint64_t millis_since(MonoClock::time_point start, MonoClock::time_point now = MonoClock::now());

}  // namespace qv
