#pragma once
// The hand-off from capture to a track file. The capture side calls route_captured_chunk for
// every block: it measures the level, notes when sound was last heard and passes the block to
// the track's writer thread through a bounded channel without ever waiting. The writer thread
// owns the WAV file: it back-fills dropped blocks and wall-clock gaps with silence, keeps the
// header valid every 500 ms and keeps the health counters.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/support/result.hpp"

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

// Bounded multi-producer, single-consumer queue of blocks. Sending never waits.
class ChunkChannel {
 public:
  static constexpr std::size_t kCapacity = 256;
  enum class Sent { Accepted, Full, Closed };
  enum class Received { Chunk, Timeout, Closed };

  Sent try_send(AudioChunk&& chunk);
  Received receive_until(MonoClock::time_point deadline, AudioChunk& out);
  Received try_receive(AudioChunk& out);
  void add_sender();
  void drop_sender();
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<AudioChunk> queue_;
  std::size_t senders_ = 0;
  bool receiver_closed_ = false;
};

// One sending end of a channel; the channel closes for the writer when the last copy is gone.
class ChunkSender {
 public:
  explicit ChunkSender(std::shared_ptr<ChunkChannel> channel);
  ChunkChannel::Sent try_send(AudioChunk&& chunk) const { return handle_->channel->try_send(std::move(chunk)); }

 private:
  struct Handle {
    std::shared_ptr<ChunkChannel> channel;
    ~Handle() { channel->drop_sender(); }
  };
  std::shared_ptr<Handle> handle_;
};

// The sending half of a track writer, copied into the capture side.
struct TrackSink {
  ChunkSender sender;
  MonoClock::time_point start;
  std::shared_ptr<std::atomic<std::uint64_t>> pending_silence;
  std::shared_ptr<TrackCounters> counters;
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
};

struct TrackWriter {
  TrackSink sink;
  TrackWriterControl control;
};

// Never fails and never waits. Empty blocks are discarded.
void route_captured_chunk(AudioChunk&& block, const TrackSink& sink, LevelCell& level,
                          std::uint32_t sample_rate, TrackSource source);

// Creates (or truncates) the track file, writes its header and starts the writer thread.
// `max_data_bytes` defaults to the largest size a WAV file can describe; a track that reaches
// it stops growing and is flagged (size_limit_reached).
Result<TrackWriter> spawn_track_writer(const std::filesystem::path& path, std::uint32_t sample_rate,
                                       MonoClock::time_point start, std::uint64_t max_data_bytes = 0xFFFFFFDBull);

// Sets the stop flag, waits for the writer to drain and finalize, and returns its result.
Status stop_track_writer(TrackWriterControl& control);

// Milliseconds since `start` (0 when the clock went backwards).
std::uint64_t millis_since(MonoClock::time_point start, MonoClock::time_point now = MonoClock::now());

}  // namespace qv
