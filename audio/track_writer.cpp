#include "audio/track_writer.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include "app/app_state.hpp"
#include "app/support/log.hpp"
#include "audio/sample_convert.hpp"
#include "audio/wav_file.hpp"

namespace qv {
namespace {

constexpr const char* kTarget = "quorvane::meeting";
constexpr float kSignalThreshold = 2e-5f;
constexpr auto kShortestWait = std::chrono::milliseconds(1);
constexpr auto kStallAfter = std::chrono::seconds(3);
// The block of a tick: nothing arrived.
const AudioChunk kEmptyBlock;

struct WriterState {
  WavWriter wav;
  std::filesystem::path path;
  std::uint32_t rate = 0;
  std::uint64_t written = 0;
  std::uint64_t half = 0;
  MonoClock::time_point start;
  MonoClock::time_point last_flush;
  std::chrono::milliseconds header_every = kTrackHeaderEvery;
  std::shared_ptr<std::atomic<std::uint64_t>> pending_silence;
  std::shared_ptr<TrackCounters> counters;
  std::vector<std::int16_t> pcm;
};

// Appends up to `count` samples (zeros when `samples` is null) within the format's size limit.
Status append(WriterState& s, const float* samples, std::uint64_t count) {
  std::uint64_t room = s.wav.samples_left();
  std::uint64_t take = std::min(room, count);
  if (take < count && !s.counters->size_limit_reached.exchange(true)) {
    log::warn(kTarget, "Audio track reached the largest size a WAV file can hold; later audio is discarded");
  }
  if (take == 0) return ok();
  Status status;
  if (samples == nullptr) {
    status = s.wav.write_zeros(take);
  } else {
    s.pcm.resize(static_cast<std::size_t>(take));
    floats_to_pcm16(samples, s.pcm.size(), s.pcm.data());
    status = s.wav.write_samples(s.pcm.data(), s.pcm.size());
  }
  if (!status) return fail("Failed to write audio track: " + status.error());
  s.written += take;
  return ok();
}

Status flush_track_header(WriterState& s, MonoClock::time_point now);

// One step for a block (or an empty tick). `arrived` is when the block reached the writer's
// channel: the wall-clock alignment is reckoned at that moment, so a block taken a little later in
// a batch lands exactly where it would have landed had the writer taken it at once.
Status write_track_chunk(WriterState& s, const AudioChunk& block, MonoClock::time_point arrived) {
  auto now = MonoClock::now();
  if (now - s.last_flush > kStallAfter) s.counters->stalled.store(true);

  std::uint64_t pending = s.pending_silence->exchange(0);
  if (pending > 0) {
    log::warn(kTarget, "Audio writer fell behind; backfilling {} dropped samples with silence", pending);
    if (auto st = append(s, nullptr, pending); !st) return st;
  }

  const std::uint64_t n = block.size();
  const auto at = std::min(arrived, now);
  double elapsed = at > s.start ? std::chrono::duration<double>(at - s.start).count() : 0.0;
  double exact = static_cast<double>(s.rate) * elapsed;
  std::uint64_t expected = exact >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                           : static_cast<std::uint64_t>(exact);
  if (!s.counters->size_limit_reached.load() && expected > s.written + n + s.half) {
    std::uint64_t fill = expected - (s.written + n);
    log::info(kTarget, "Audio track was silent; aligning with {} silence samples", fill);
    if (auto st = append(s, nullptr, fill); !st) return st;
  }

  if (n > 0) {
    if (auto st = append(s, block.data(), n); !st) return st;
  }

  now = MonoClock::now();
  if (now - s.last_flush < s.header_every) return ok();
  return flush_track_header(s, now);
}

// A track whose file lost its name (the meeting's folder, or the file, was deleted while it
// recorded) would go on writing into a file nobody can open again: the file is made again where it
// was, with everything written so far, and the recording goes on there. Checked at every header
// flush and before the finalize, so a deletion is found within about half a second.
Status keep_track_named(WriterState& s) {
  auto restored = s.wav.restore_name(s.path);
  if (!restored) {
    log::error(kTarget, "Audio track {} was deleted while recording and could not be written again: {}",
               s.path.string(), restored.error());
    return fail("Failed to write audio track: " + s.path.string() +
                " was deleted while recording and could not be written again: " + restored.error());
  }
  if (*restored) {
    log::warn(kTarget, "Audio track {} was deleted while recording; it was written again with the audio so far",
              s.path.string());
  }
  return ok();
}

Status flush_track_header(WriterState& s, MonoClock::time_point now) {
  if (auto st = keep_track_named(s); !st) return st;
  if (auto st = s.wav.flush_header(); !st) return fail("Failed to flush audio track: " + st.error());
  if (now - s.last_flush > kStallAfter) s.counters->stalled.store(true);
  s.counters->written_samples.store(s.written);
  s.counters->last_write_ms.store(millis_since(s.start, now));
  s.last_flush = now;
  return ok();
}

// The moment the track, with nothing more arriving, falls more than half a second behind the wall
// clock, so that the alignment step fills it; none once the size limit stops the track.
std::optional<MonoClock::time_point> alignment_due(const WriterState& s) {
  if (s.counters->size_limit_reached.load() || s.rate == 0) return std::nullopt;
  // expected > written + half once rate * elapsed reaches written + half + 1 samples.
  const long double samples = static_cast<long double>(s.written) + static_cast<long double>(s.half) + 1.0L;
  const long double seconds = samples / static_cast<long double>(s.rate);
  if (seconds >= 1e9L) return std::nullopt;
  return s.start + std::chrono::duration_cast<MonoClock::duration>(std::chrono::duration<long double>(seconds) +
                                                                    std::chrono::microseconds(100));
}

// The empty ticks a writer waiting every 20 ms would have run before `until` while no block
// arrived: each one falls at the moment the alignment step becomes due, and fills the track up to
// the wall clock of that moment, so the track holds the same samples at the same places as if the
// writer had been awake then.
Status run_due_ticks(WriterState& s, MonoClock::time_point until) {
  for (;;) {
    const auto due = alignment_due(s);
    if (!due || *due > until) return ok();
    const std::uint64_t before = s.written;
    if (auto st = write_track_chunk(s, kEmptyBlock, *due); !st) return st;
    if (s.written == before) return ok();  // nothing to fill after all: never loop on it
  }
}

// When the writer next has something to do with no block arriving: the header flush, or the
// moment a silent track falls more than half a second behind the wall clock. Waiting until then
// instead of ticking every 20 ms runs the same steps with far fewer wake-ups; a wake that comes a
// little early runs a step that changes nothing, as a tick would.
MonoClock::time_point next_step_due(const WriterState& s, MonoClock::time_point now) {
  auto due = s.last_flush + s.header_every;
  if (const auto align = alignment_due(s)) due = std::min(due, *align);
  return std::clamp(due, now + kShortestWait, now + s.header_every);
}

// The writer takes each block as it arrives and writes it to the file at once, so that a crash
// loses only what had not yet reached the writer; the header follows every 500 ms. A block the
// writer took late (a busy machine) is still reckoned at the moment it arrived, after the
// alignment ticks that fell due before it, so every sample lands where it would have landed had
// the writer been awake then.
Status run_track_writer(WriterState& s, ChunkChannel& channel, const std::atomic<bool>& stop) {
  auto fail_with = [&](std::string e) -> Status {
    s.counters->write_failed.store(true);
    s.wav.close_quietly();
    return fail(std::move(e));
  };
  AudioChunk block;
  MonoClock::time_point arrived;
  // A block taken from the channel, after the ticks that fell due before it arrived.
  auto write_arrived = [&](MonoClock::time_point now) -> Status {
    if (auto st = run_due_ticks(s, std::min(arrived, now)); !st) return st;
    return write_track_chunk(s, block, arrived);
  };
  while (!stop.load()) {
    const auto got = channel.receive_until(next_step_due(s, MonoClock::now()), block, arrived);
    if (got == ChunkChannel::Received::Closed) break;
    const auto woke = MonoClock::now();
    if (got == ChunkChannel::Received::Chunk) {
      if (auto st = write_arrived(woke); !st) return fail_with(st.error());
    } else {
      // The tick: the alignment and the header flush go on while nothing arrives.
      if (auto st = run_due_ticks(s, woke); !st) return fail_with(st.error());
      if (auto st = write_track_chunk(s, kEmptyBlock, woke); !st) return fail_with(st.error());
    }
    if (auto st = s.wav.flush_data(); !st) return fail_with("Failed to write audio track: " + st.error());
  }
  while (channel.try_receive(block, arrived) == ChunkChannel::Received::Chunk) {
    if (auto st = write_arrived(MonoClock::now()); !st) return fail_with(st.error());
  }
  if (auto st = keep_track_named(s); !st) return fail_with(st.error());
  if (auto st = s.wav.finalize(); !st) {
    s.counters->write_failed.store(true);
    return fail("Failed to finalize audio track: " + st.error());
  }
  s.counters->written_samples.store(s.written);
  s.counters->finalized.store(true);
  return ok();
}

}  // namespace

std::uint64_t millis_since(MonoClock::time_point start, MonoClock::time_point now) {
  if (now <= start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// ---------------------------------------------------------------------------------------------

TrackWriterControl::~TrackWriterControl() {
  if (thread.joinable()) thread.detach();
}

void route_captured_chunk(AudioChunk&& block, const TrackSink& sink, LevelCell& level,
                          std::uint32_t sample_rate, TrackSource source) {
  if (block.empty()) return;
  float value = block_level(block);
  level.store(value);
  if (value > kSignalThreshold) {
    sink.counters->last_signal_ms.store(std::max<std::uint64_t>(millis_since(sink.start), 1));
  }
  if (sink.live) {
    // A closed live channel (the feed has ended) drops the copy silently.
    if (sink.live->try_send(LiveAudioChunk{block, sample_rate, source}) == LiveChannel::Sent::Full) {
      log::warn(kTarget, "Live transcription mixer is not keeping up");
    }
  }
  std::uint64_t n = block.size();
  switch (sink.sender.try_send(std::move(block))) {
    case ChunkChannel::Sent::Accepted:
    case ChunkChannel::Sent::Closed:
      break;
    case ChunkChannel::Sent::Full:
      sink.pending_silence->fetch_add(n);
      sink.counters->dropped_samples.fetch_add(n);
      log::warn(kTarget, "Audio writer is not keeping up; {} samples will be backfilled with silence", n);
      break;
  }
}

Result<TrackWriter> spawn_track_writer(const std::filesystem::path& path, std::uint32_t sample_rate,
                                       MonoClock::time_point start, std::uint64_t max_data_bytes,
                                       std::chrono::milliseconds header_every) {
  auto wav = WavWriter::create(path, sample_rate, 1, 16, max_data_bytes);
  if (!wav) return fail("Failed to create audio track " + path.string() + ": " + wav.error());
  auto channel = std::make_shared<ChunkChannel>();
  auto counters = std::make_shared<TrackCounters>();
  auto pending = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto result = std::make_shared<std::optional<Status>>();

  auto state = std::make_shared<WriterState>();
  state->wav = std::move(*wav);
  state->path = path;
  state->rate = sample_rate;
  state->half = sample_rate / 2;
  state->start = start;
  state->header_every = header_every;
  state->pending_silence = pending;
  state->counters = counters;

  TrackWriter writer{TrackSink{ChunkSender(channel), start, pending, counters, std::nullopt}, {}};
  try {
    writer.control.thread = std::thread([state, channel, stop, result] {
      try {
        state->last_flush = MonoClock::now();
        *result = run_track_writer(*state, *channel, *stop);
      } catch (...) {
        state->counters->write_failed.store(true);
      }
      channel->close_receiver();
    });
  } catch (const std::system_error& e) {
    return fail("Failed to create audio track " + path.string() + ": " + e.what());
  }
  writer.control.counters = counters;
  writer.control.stop = stop;
  writer.control.result = result;
  writer.control.channel = channel;
  return writer;
}

Status stop_track_writer(TrackWriterControl& control) {
  if (!control.thread.joinable()) return ok();
  control.stop->store(true);
  if (control.channel) control.channel->wake_receiver();
  control.thread.join();
  if (!control.result || !control.result->has_value()) return fail("Audio writer thread stopped unexpectedly");
  return **control.result;
}

}  // namespace qv
