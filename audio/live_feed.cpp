/*
 * Mixes the microphone and system tracks of a recording into one speech-rate stream while it runs.
 * Blocks arrive on a channel; the feed's thread passes them to a LiveMixer, which resamples each
 * track, fills gaps with silence against the clock and appends the mix to the shared sample
 * buffer. Stopping closes the sender, raises the flag and joins, and the thread drains the queue
 * before its final mix.
 */
#include "audio/live_feed.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "app/support/log.hpp"
#include "app/support/os_error.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
constexpr auto kTick = 20ms;
// Half a second, 8,000 samples at 16 kHz; a smaller lag counts as ordinary delivery delay and gets
// no silence.
constexpr std::uint64_t kAlignSlack = kSpeechRate / 2;

std::size_t track_index(TrackSource source) { return source == TrackSource::System ? 1 : 0; }

// Non-finite samples would spread through the resampling filter; they count as silence.
std::vector<float> finite_samples(const std::vector<float>& samples) {
  std::vector<float> out(samples);
  for (float& x : out) {
    if (!std::isfinite(x)) x = 0.0f;
  }
  return out;
}

void run_live_feed(LiveChannel& channel, const std::atomic<bool>& stop, Guarded<std::vector<float>>& samples,
                   MonoClock::time_point start) {
  LiveMixer mixer(start);
  auto deliver = [&](const std::vector<float>& mixed) {
    if (!mixed.empty()) append_live_samples(samples, mixed);
  };
  LiveAudioChunk chunk;
  while (!stop.load()) {
    // The wait is bounded so that the clock moves on, and a silent track is padded, even when no
    // block arrives.
    auto got = channel.receive_until(MonoClock::now() + kTick, chunk);
    if (got == LiveChannel::Received::Closed) break;
    if (got == LiveChannel::Received::Chunk) {
      mixer.add(chunk, MonoClock::now());
    } else {
      mixer.advance(MonoClock::now());
    }
    deliver(mixer.take_ready());
  }
  while (channel.try_receive(chunk) == LiveChannel::Received::Chunk) mixer.add(chunk, MonoClock::now());
  deliver(mixer.finish());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Mixing

void LiveMixer::align(Track& track, std::uint64_t incoming, MonoClock::time_point now) {
  const double elapsed = now > start_ ? std::chrono::duration<double>(now - start_).count() : 0.0;
  const auto expected = static_cast<std::uint64_t>(static_cast<double>(kSpeechRate) * elapsed);
  // mixed_ serves both tracks because mix() takes the same count from each. Two seconds in, 32,000
  // samples are expected; with 16,000 mixed, none held and 1,600 incoming, 17,600 are placed. The
  // lag exceeds 8,000, so 14,400 zeros are added.
  const std::uint64_t placed = mixed_ + track.held.size() + incoming;
  if (expected > placed + kAlignSlack) track.held.resize(track.held.size() + (expected - placed), 0.0f);
}

void LiveMixer::add(const LiveAudioChunk& chunk, MonoClock::time_point now) {
  Track& track = tracks_[track_index(chunk.source)];
  if (!track.resampler || track.rate != chunk.sample_rate) {
    // On a rate change the old resampler's tail goes into held first, so it stays ahead of samples
    // at the new rate.
    if (track.resampler) track.resampler->finish(track.held);
    track.rate = chunk.sample_rate;
    track.resampler.emplace(chunk.sample_rate);
  }
  std::vector<float> converted;
  track.resampler->push(finite_samples(chunk.samples), converted);
  // Must come before the insert: the silence belongs to the gap ahead of this block, whose length
  // is already counted as incoming.
  align(track, converted.size(), now);
  track.held.insert(track.held.end(), converted.begin(), converted.end());
  for (auto& other : tracks_) {
    if (&other != &track) align(other, 0, now);
  }
}

void LiveMixer::advance(MonoClock::time_point now) {
  for (auto& track : tracks_) align(track, 0, now);
}

std::vector<float> LiveMixer::mix(std::size_t count) {
  std::vector<float> out(count, 0.0f);
  for (auto& track : tracks_) {
    // Pads only for finish(), which asks for the longer track's length; take_ready() asks for the
    // shorter.
    track.held.resize(std::max(track.held.size(), count), 0.0f);
    for (std::size_t i = 0; i < count; ++i) out[i] += track.held[i];
    track.held.erase(track.held.begin(), track.held.begin() + static_cast<std::ptrdiff_t>(count));
  }
  for (float& x : out) x = std::clamp(x, -1.0f, 1.0f);
  mixed_ += count;
  return out;
}

std::vector<float> LiveMixer::take_ready() {
  return mix(std::min(tracks_[0].held.size(), tracks_[1].held.size()));
}

std::vector<float> LiveMixer::finish() {
  for (auto& track : tracks_) {
    if (track.resampler) track.resampler->finish(track.held);
    track.resampler.reset();
  }
  return mix(std::max(tracks_[0].held.size(), tracks_[1].held.size()));
}

// ---------------------------------------------------------------------------------------------
// The feed

Result<LiveFeed> LiveFeed::open(MonoClock::time_point start, LiveSamples samples) {
  LiveFeed feed;
  auto channel = std::make_shared<LiveChannel>();
  feed.sender_.emplace(channel);
  feed.stop_ = std::make_shared<std::atomic<bool>>(false);
  feed.samples_ = samples;
  try {
    // The thread captures shared pointers and copies, not the feed itself, so a LiveFeed can be
    // moved while it runs.
    feed.thread_ = std::thread([channel, stop = feed.stop_, samples, start] {
      try {
        run_live_feed(*channel, *stop, *samples, start);
      } catch (...) {
        // An abnormal end only ends the live text; the recording is not affected.
      }
      channel->close_receiver();
    });
  } catch (const std::system_error& e) {
    return fail("Failed to start the live transcription feed: " + os_error_text(e.code()));
  }
  return feed;
}

LiveFeed& LiveFeed::operator=(LiveFeed&& other) noexcept {
  if (this != &other) {
    // Joins the current thread first, since assigning over a joinable std::thread terminates the
    // program.
    stop_live_transcription(*this);
    sender_ = std::move(other.sender_);
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
    samples_ = std::move(other.samples_);
  }
  return *this;
}

LiveFeed::~LiveFeed() { stop_live_transcription(*this); }

void stop_live_transcription(LiveFeed& feed) {
  feed.sender_.reset();
  // The flag is needed besides the reset, because sender copies in the capture sinks can keep the
  // channel open and the join would then wait on them. A moved-from feed has neither flag nor
  // thread, hence both checks.
  if (feed.stop_) feed.stop_->store(true);
  if (feed.thread_.joinable()) feed.thread_.join();
}

void finish_live_transcription(LiveTranscription& live) {
  live.stop_flag()->store(true);
  while (live.busy_flag()->load()) std::this_thread::sleep_for(LIVE_POLL_INTERVAL);
  const auto texts = live.stop_and_join();
  // Asked after the join, so a failure late in the worker's run is still logged.
  if (auto failure = live.failure()) log::error("quorvane::streaming", "Streaming worker panicked: {}", *failure);
  log::info("quorvane::meeting", "Meeting live transcript stopped with {} draft chunks", texts.size());
}

}  // namespace qv
