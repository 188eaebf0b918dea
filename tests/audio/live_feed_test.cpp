// The live-transcription feed: copies of captured blocks on the live channel, the two-track
// mix at 16 kHz, and a recording's stop ending the feed and the live worker.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "app/app_state.hpp"
#include "app/support/json.hpp"
#include "app/support/log.hpp"
#include "audio/live_feed.hpp"
#include "audio/recorder.hpp"
#include "storage/meeting_database.hpp"
#include "tests/audio/fake_capture.hpp"
#include "tests/support/test_support.hpp"
#include "tests/transcription/model_fixtures.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

TrackSink sink_into(std::shared_ptr<ChunkChannel> writer, std::optional<LiveSender> live) {
  return TrackSink{ChunkSender(std::move(writer)), MonoClock::now(), std::make_shared<std::atomic<std::uint64_t>>(0),
                   std::make_shared<TrackCounters>(), std::move(live)};
}

std::size_t drain(ChunkChannel& channel) {
  std::size_t n = 0;
  AudioChunk block;
  while (channel.try_receive(block) == ChunkChannel::Received::Chunk) ++n;
  return n;
}

TEST(LiveRouting, CopiesGoOutWithoutHoldingUpTheTrack) {
  auto writer = std::make_shared<ChunkChannel>();
  auto live = std::make_shared<LiveChannel>();
  auto sink = sink_into(writer, LiveSender(live));
  LevelCell level;
  log::Capture logs;

  route_captured_chunk({}, sink, level, 44100, TrackSource::Microphone);  // empty: no copy either
  route_captured_chunk({0.5f, -0.25f}, sink, level, 44100, TrackSource::Microphone);
  route_captured_chunk({0.125f}, sink, level, 48000, TrackSource::System);
  EXPECT_EQ(drain(*writer), 2u);
  LiveAudioChunk copy;
  ASSERT_EQ(live->try_receive(copy), LiveChannel::Received::Chunk);
  EXPECT_EQ(copy.samples, (std::vector<float>{0.5f, -0.25f}));
  EXPECT_EQ(copy.sample_rate, 44100u);
  EXPECT_EQ(copy.source, TrackSource::Microphone);
  ASSERT_EQ(live->try_receive(copy), LiveChannel::Received::Chunk);
  EXPECT_EQ(copy.samples, std::vector<float>{0.125f});
  EXPECT_EQ(copy.sample_rate, 48000u);
  EXPECT_EQ(copy.source, TrackSource::System);

  // A full live channel drops the copy with a warning; the track still gets every block.
  for (std::size_t i = 0; i < LiveChannel::kCapacity; ++i) {
    route_captured_chunk({0.1f}, sink, level, 16000, TrackSource::Microphone);
    drain(*writer);
  }
  EXPECT_EQ(logs.count(log::Level::Warn), 0u);
  route_captured_chunk({0.2f, 0.2f}, sink, level, 16000, TrackSource::Microphone);
  EXPECT_EQ(drain(*writer), 1u);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "quorvane::meeting", "Live transcription mixer is not keeping up"));
  EXPECT_EQ(sink.counters->dropped_samples.load(), 0u);
  std::size_t queued = 0;
  while (live->try_receive(copy) == LiveChannel::Received::Chunk) {
    ++queued;
    EXPECT_EQ(copy.samples, std::vector<float>{0.1f});
  }
  EXPECT_EQ(queued, LiveChannel::kCapacity);

  // A closed live channel (the feed has ended) drops copies silently.
  live->close_receiver();
  logs.clear();
  route_captured_chunk({0.3f}, sink, level, 16000, TrackSource::Microphone);
  EXPECT_EQ(drain(*writer), 1u);
  EXPECT_EQ(logs.count(log::Level::Warn), 0u);
}

LiveAudioChunk chunk(TrackSource source, std::uint32_t rate, std::size_t n, float value) {
  return LiveAudioChunk{std::vector<float>(n, value), rate, source};
}

void expect_all_near(const std::vector<float>& samples, float value) {
  for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_NEAR(samples[i], value, 1e-5) << "sample " << i;
}

TEST(LiveMixer, TracksAtTheirOwnRatesMixAt16kOnceBothHaveArrived) {
  const auto t0 = MonoClock::now();
  LiveMixer mixer(t0);
  mixer.add(chunk(TrackSource::Microphone, 16000, 3200, 0.25f), t0);
  EXPECT_TRUE(mixer.take_ready().empty());  // the system track has not reached these samples yet
  mixer.add(chunk(TrackSource::System, 48000, 4800, 0.25f), t0);
  auto ready = mixer.take_ready();
  // 4,800 samples at 48 kHz are 1,600 at 16 kHz, less the few the resampler waits on.
  EXPECT_GT(ready.size(), 1500u);
  EXPECT_LE(ready.size(), 1600u);
  expect_all_near(ready, 0.5f);
  EXPECT_TRUE(mixer.take_ready().empty());  // handed out once

  // The end of the stream: the resampler's tail, then the microphone alone.
  auto rest = mixer.finish();
  ASSERT_EQ(ready.size() + rest.size(), 3200u);
  expect_all_near(std::vector<float>(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(1600 - ready.size())), 0.5f);
  expect_all_near(std::vector<float>(rest.end() - 1600, rest.end()), 0.25f);
}

TEST(LiveMixer, ASilentTrackIsFilledUpToTheClockAfterHalfASecond) {
  const auto t0 = MonoClock::now();
  struct Case {
    std::chrono::milliseconds at;
    std::size_t ready;
  };
  // The loopback delivers nothing while nothing plays: the microphone comes out once the
  // system track lags the clock by more than 8,000 samples, filled with silence up to the clock.
  for (auto c : {Case{400ms, 0}, Case{500ms, 0}, Case{1000ms, 16000}}) {
    LiveMixer mixer(t0);
    mixer.add(chunk(TrackSource::Microphone, 16000, 16000, 0.5f), t0 + c.at);
    auto ready = mixer.take_ready();
    EXPECT_EQ(ready.size(), c.ready) << c.at.count();
    expect_all_near(ready, 0.5f);
  }
  // A tick without any block moves the clock on as well.
  LiveMixer mixer(t0);
  mixer.add(chunk(TrackSource::System, 16000, 100, 0.5f), t0);
  mixer.advance(t0 + 2s);
  auto ready = mixer.take_ready();
  ASSERT_EQ(ready.size(), 32000u);
  expect_all_near(std::vector<float>(ready.begin(), ready.begin() + 100), 0.5f);
  expect_all_near(std::vector<float>(ready.begin() + 100, ready.end()), 0.0f);
}

TEST(LiveMixer, SumIsClampedAndNonFiniteSamplesAreSilence) {
  const auto t0 = MonoClock::now();
  LiveMixer mixer(t0);
  mixer.add({{0.8f, -0.8f, NAN, INFINITY, 0.5f}, 16000, TrackSource::Microphone}, t0);
  mixer.add({{0.8f, -0.8f, 0.25f, 0.25f, NAN}, 16000, TrackSource::System}, t0);
  EXPECT_EQ(mixer.take_ready(), (std::vector<float>{1.0f, -1.0f, 0.25f, 0.25f, 0.5f}));

  // A track whose rate changes keeps its earlier samples: the old resampler's tail comes first.
  mixer.add(chunk(TrackSource::Microphone, 48000, 4800, 0.5f), t0);
  mixer.add(chunk(TrackSource::Microphone, 16000, 1600, 0.25f), t0);
  auto rest = mixer.finish();
  ASSERT_EQ(rest.size(), 3200u);
  expect_all_near(std::vector<float>(rest.begin(), rest.begin() + 1600), 0.5f);
  expect_all_near(std::vector<float>(rest.begin() + 1600, rest.end()), 0.25f);
}

TEST(LiveFeed, StopHandsOverEverythingAndClosesTheChannel) {
  auto samples = std::make_shared<Guarded<std::vector<float>>>();
  auto feed = LiveFeed::open(MonoClock::now(), samples);
  ASSERT_TRUE(feed) << feed.error();
  ASSERT_TRUE(feed->sender());
  LiveSender capture_side = *feed->sender();  // what a capture sink holds
  auto writer = std::make_shared<ChunkChannel>();
  auto sink = sink_into(writer, capture_side);
  LevelCell level;
  for (int i = 0; i < 10; ++i) route_captured_chunk(AudioChunk(480, 0.25f), sink, level, 48000, TrackSource::System);
  for (int i = 0; i < 10; ++i) route_captured_chunk(AudioChunk(160, 0.25f), sink, level, 16000, TrackSource::Microphone);

  stop_live_transcription(*feed);
  EXPECT_FALSE(feed->running());
  auto mixed = *samples->lock();
  ASSERT_EQ(mixed.size(), 1600u);
  expect_all_near(mixed, 0.5f);

  // The capture side may outlive the feed: its copies are refused as closed.
  EXPECT_EQ(capture_side.try_send(chunk(TrackSource::Microphone, 16000, 10, 0.1f)), LiveChannel::Sent::Closed);
}

// A recording with the live path switched on by hand: the stop closes the feed before it stops
// the worker, so the phrase still open at the stop is cut, transcribed and announced.
class LiveRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_meeting_database(home.local_data() / "quorvane" / "meetings.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    app.meeting_store.lock()->connection = std::move(opened->connection);
    app.settings.lock()->recording_directory = (root / "rec").string();
    mic = std::make_shared<test::FakeDevice>(test::FakeDeviceScript{.name = "Desk Mic", .config = {1, 48000, SampleFormat::F32}});
    backend->devices = {mic};
    backend->default_device = mic;
    set_capture_backend(backend);

    auto folder = test::copy_model_folder("parakeet-int8", root.path());
    // Constant audio makes the generated model answer its first vocabulary piece.
    test::write_file(folder / "vocab.txt", "\xE2\x96\x81hi 0\nb 1\nc 2\nd 3\ne 4\nf 5\ng 6\n<blk> 7\n");
    auto transcriber = app.transcriber_slot->lock();
    *transcriber = Transcriber(folder.string(), EngineKind::Parakeet);
    transcriber->set_memory_source(test::fixed_memory(16 * test::kGiB, 8 * test::kGiB));
  }
  void TearDown() override { set_capture_backend(nullptr); }

  test::TempHome home;
  test::TempDir root;
  AppState app;
  test::RecordingShell shell;
  std::shared_ptr<test::FakeBackend> backend = std::make_shared<test::FakeBackend>();
  std::shared_ptr<test::FakeDevice> mic;
};

TEST_F(LiveRecording, StopEndsTheFeedThenTheWorkerAndCountsTheDrafts) {
  backend->loopback.packets.push_back({std::vector<float>(960, 0.0f)});
  auto started = record_start_worker(app, shell, std::string("Live"), std::string("Desk Mic"));
  ASSERT_TRUE(started) << started.error();
  std::optional<LiveSender> sender;
  {
    auto store = app.meeting_store.lock();
    ASSERT_TRUE(store->recording);
    EXPECT_FALSE(store->recording->live_mixer);  // the start never opens it
    EXPECT_FALSE(store->recording->live_transcription);
    auto samples = std::make_shared<Guarded<std::vector<float>>>();
    auto feed = LiveFeed::open(store->recording->start, samples);
    ASSERT_TRUE(feed) << feed.error();
    sender = feed->sender();
    store->recording->live_mixer = std::move(*feed);
    store->recording->live_transcription = start_live_transcription(shell, app.transcriber_slot, samples, [] {
      return LiveSegmenter::create_with_model(test::generated_models() / "silero.onnx");
    });
  }
  // A third of a second of "speech" from the microphone; no silence follows, so the phrase is
  // still open when the stop comes.
  auto writer = std::make_shared<ChunkChannel>();
  auto sink = sink_into(writer, sender);
  sender.reset();
  LevelCell level;
  for (int i = 0; i < 10; ++i) route_captured_chunk(AudioChunk(1600, 0.5f), sink, level, 48000, TrackSource::Microphone);
  EXPECT_TRUE(shell.events_named("meeting-live-transcript").empty());

  log::Capture logs;
  Result<Meeting> stopped = fail(std::string());
  {
    auto store = app.meeting_store.lock();
    stopped = finish_meeting_recording(*store, app);
  }
  ASSERT_TRUE(stopped) << stopped.error();
  auto events = shell.events_named("meeting-live-transcript");
  ASSERT_EQ(events.size(), 1u);
  auto payload = json::Json::parse(events[0].payload);
  EXPECT_EQ(payload["sequenceId"], 1);
  // The whole third of a second (5,333 samples at 16 kHz) is in the phrase; on a slow machine
  // the clock may have put silence before or after it.
  EXPECT_GE(payload["endSeconds"].get<double>() - payload["startSeconds"].get<double>(), 5333.0 / 16000);
  EXPECT_TRUE(payload["text"].get<std::string>().starts_with("hi")) << events[0].payload;
  EXPECT_TRUE(shell.events_named("meeting-live-transcription-error").empty());
  EXPECT_TRUE(logs.contains(log::Level::Info, "quorvane::meeting", "Meeting live transcript stopped with 1 draft chunks"));
  // Copies sent after the stop are dropped without a word.
  logs.clear();
  route_captured_chunk(AudioChunk(1600, 0.5f), sink, level, 48000, TrackSource::Microphone);
  EXPECT_EQ(logs.count(log::Level::Warn), 0u);
}

}  // namespace
}  // namespace qv
