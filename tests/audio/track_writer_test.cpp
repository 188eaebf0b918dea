#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <sys/resource.h>
#include <thread>

#include "app/app_state.hpp"
#include "app/support/log.hpp"
#include "audio/track_writer.hpp"
#include "audio/wav_file.hpp"
#include "tests/support/test_support.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

std::vector<float> read_all(const std::filesystem::path& path) {
  auto reader = WavReader::open(path);
  EXPECT_TRUE(reader) << reader.error();
  auto samples = read_track_chunk(*reader, SIZE_MAX);
  EXPECT_TRUE(samples);
  return *samples;
}

TEST(CaptureRouting, LevelSignalThresholdAndEmptyBlocks) {
  auto channel = std::make_shared<ChunkChannel>();
  auto counters = std::make_shared<TrackCounters>();
  // A start instant in the future reads as "at the very start": the signal time is stored as 1.
  TrackSink sink{ChunkSender(channel), MonoClock::now() + 1h,
                 std::make_shared<std::atomic<std::uint64_t>>(0), counters};
  LevelCell level;
  level.store(0.7f);
  route_captured_chunk({}, sink, level, 48000, TrackSource::System);
  EXPECT_EQ(level.load(), 0.7f);  // an empty block changes nothing

  route_captured_chunk({0.0f, 0.0f}, sink, level, 48000, TrackSource::System);
  EXPECT_EQ(level.load(), 0.0f);
  EXPECT_EQ(counters->last_signal_ms.load(), 0u);

  route_captured_chunk({2e-5f}, sink, level, 48000, TrackSource::System);  // level equals the threshold
  EXPECT_EQ(level.load(), 2e-5f);
  EXPECT_EQ(counters->last_signal_ms.load(), 0u);

  route_captured_chunk({0.5f, -0.5f}, sink, level, 48000, TrackSource::System);
  EXPECT_EQ(level.load(), 0.5f);
  EXPECT_EQ(counters->last_signal_ms.load(), 1u);
}

TEST(CaptureRouting, FullChannelCountsDroppedSamplesForBackfill) {
  log::Capture logs;
  auto channel = std::make_shared<ChunkChannel>();
  auto counters = std::make_shared<TrackCounters>();
  auto pending = std::make_shared<std::atomic<std::uint64_t>>(0);
  TrackSink sink{ChunkSender(channel), MonoClock::now(), pending, counters};
  LevelCell level;
  for (std::size_t i = 0; i < ChunkChannel::kCapacity; ++i) route_captured_chunk({0.1f}, sink, level, 16000, TrackSource::Microphone);
  EXPECT_EQ(counters->dropped_samples.load(), 0u);
  route_captured_chunk(AudioChunk(480, 0.1f), sink, level, 16000, TrackSource::Microphone);
  EXPECT_EQ(counters->dropped_samples.load(), 480u);
  EXPECT_EQ(pending->load(), 480u);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "quorvane::meeting",
                            "Audio writer is not keeping up; 480 samples will be backfilled with silence"));
  // A closed receiver discards silently.
  channel->close_receiver();
  route_captured_chunk(AudioChunk(10, 0.1f), sink, level, 16000, TrackSource::Microphone);
  EXPECT_EQ(counters->dropped_samples.load(), 480u);
}

TEST(ChunkChannel, ReceiverIsWokenByEachItemAndItemsKeepTheirSendTime) {
  auto channel = std::make_shared<ChunkChannel>();
  ChunkSender sender(channel);
  std::atomic<int> taken{0};
  MonoClock::time_point sent[3];
  std::thread receiver([&] {
    AudioChunk item;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(channel->receive_until(MonoClock::now() + 60s, item, sent[i]), ChunkChannel::Received::Chunk);
      EXPECT_EQ(item, AudioChunk{static_cast<float>(i + 1)});
      taken.store(i + 1);
    }
  });
  const auto first_sent = MonoClock::now();
  EXPECT_EQ(sender.try_send({1.0f}), ChunkChannel::Sent::Accepted);
  // The receiver takes the item without waiting for more.
  ASSERT_TRUE(test::eventually([&] { return taken.load() == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sender.try_send({2.0f}), ChunkChannel::Sent::Accepted);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sender.try_send({3.0f}), ChunkChannel::Sent::Accepted);
  receiver.join();
  EXPECT_GE(sent[0], first_sent);
  EXPECT_GE(sent[1] - sent[0], 20ms);  // each item keeps its own send time, not the time it was taken
  EXPECT_GE(sent[2] - sent[1], 50ms);

  // A deadline, a wake and the last sender's end each end the wait with nothing queued.
  AudioChunk item;
  EXPECT_EQ(channel->receive_until(MonoClock::now() + 10ms, item), ChunkChannel::Received::Timeout);
  channel->wake_receiver();
  EXPECT_EQ(channel->receive_until(MonoClock::now() + 60s, item), ChunkChannel::Received::Timeout);
  { ChunkSender gone = std::move(sender); }
  EXPECT_EQ(channel->receive_until(MonoClock::now() + 60s, item), ChunkChannel::Received::Closed);
}

TEST(TrackWriter, BackfillsPendingSilenceBeforeTheNextBlockAndDrainsAtStop) {
  test::TempDir dir;
  auto path = dir / "microphone.wav";
  auto writer = spawn_track_writer(path, 16000, MonoClock::now());
  ASSERT_TRUE(writer) << writer.error();
  writer->sink.pending_silence->store(1000);
  LevelCell level;
  for (int i = 0; i < 50; ++i) route_captured_chunk(AudioChunk(100, 0.5f), writer->sink, level, 16000, TrackSource::Microphone);
  auto counters = writer->control.counters;
  ASSERT_TRUE(stop_track_writer(writer->control));

  auto samples = read_all(path);
  ASSERT_EQ(samples.size(), 6000u);
  EXPECT_EQ(samples[999], 0.0f);
  EXPECT_EQ(samples[1000], 16383 / 32767.0f);
  EXPECT_EQ(samples.back(), 16383 / 32767.0f);
  EXPECT_TRUE(counters->finalized.load());
  EXPECT_FALSE(counters->write_failed.load());
  EXPECT_EQ(counters->written_samples.load(), 6000u);
  EXPECT_GT(counters->last_signal_ms.load(), 0u);
}

// A block is written to the file as soon as the writer takes it, not at the next header flush:
// the first block is taken at the writer's first step, and its samples stand in the file while the
// header still declares none until the flush half a second later.
TEST(TrackWriter, ABlockReachesTheFileBeforeTheHeaderFlush) {
  test::TempDir dir;
  auto path = dir / "microphone.wav";
  // The header is held back for an hour, so the block can reach the file only by being written
  // as it arrives: a writer that kept its blocks for the header flush never writes it here.
  auto writer = spawn_track_writer(path, 8000, MonoClock::now(), 0xFFFFFFDBull, std::chrono::hours(1));
  ASSERT_TRUE(writer);
  LevelCell level;
  route_captured_chunk(AudioChunk(800, 0.25f), writer->sink, level, 8000, TrackSource::Microphone);
  auto on_disk = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_TRUE(test::eventually([&] { return on_disk().size() >= 44 + 1600; }));
  const std::string bytes = on_disk();
  auto field = [&](std::size_t at) {
    return std::uint32_t(static_cast<unsigned char>(bytes[at])) |
           std::uint32_t(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           std::uint32_t(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           std::uint32_t(static_cast<unsigned char>(bytes[at + 3])) << 24;
  };
  EXPECT_EQ(field(40), 0u);  // the header still declares nothing
  for (std::size_t i = 0; i < 800; ++i) {
    const auto low = static_cast<unsigned char>(bytes[44 + 2 * i]);
    const auto high = static_cast<unsigned char>(bytes[44 + 2 * i + 1]);
    ASSERT_NEAR(static_cast<std::int16_t>(low | high << 8), 0.25 * 32767, 1.0) << "sample " << i;
  }
  ASSERT_TRUE(stop_track_writer(writer->control));
  EXPECT_EQ(read_all(path).size(), 800u);
}

TEST(TrackWriter, SilentTrackFollowsTheWallClock) {
  test::TempDir dir;
  auto path = dir / "system-audio.wav";
  // The recording started two seconds ago and nothing has arrived since.
  const auto start = MonoClock::now() - 2s;
  auto writer = spawn_track_writer(path, 48000, start);
  ASSERT_TRUE(writer);
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(stop_track_writer(writer->control));
  const double lived = std::chrono::duration<double>(MonoClock::now() - start).count();
  // Silence up to the clock: at least the two seconds before the spawn, at most the time from
  // the start to the end of the stop.
  auto count = WavReader::open(path)->sample_count();
  EXPECT_GE(count, 2u * 48000u);
  EXPECT_LE(count, static_cast<std::uint64_t>(lived * 48000));
  EXPECT_FALSE(writer->control.counters->stalled.load());
}

// The writer sleeps until its next step falls due, but the silence it fills for a gap in the
// capture is placed as if it had been awake: the alignment falls due 0.6 s in (0.1 s written, half a second
// behind), fills up to that moment, and a block arriving later at 0.8 s follows the silence
// without more being added for the time it waited in the channel.
TEST(TrackWriter, SilenceForAGapLandsWhereItFellDueBeforeALaterBlock) {
  test::TempDir dir;
  auto path = dir / "microphone.wav";
  const auto start = MonoClock::now();
  auto writer = spawn_track_writer(path, 8000, start);
  ASSERT_TRUE(writer);
  LevelCell level;
  route_captured_chunk(AudioChunk(800, 0.25f), writer->sink, level, 8000, TrackSource::Microphone);
  const double first_at = std::chrono::duration<double>(MonoClock::now() - start).count();
  std::this_thread::sleep_until(start + 800ms);
  const double sent_at = std::chrono::duration<double>(MonoClock::now() - start).count();
  route_captured_chunk(AudioChunk(800, 0.5f), writer->sink, level, 8000, TrackSource::Microphone);
  ASSERT_TRUE(stop_track_writer(writer->control));
  // A machine too busy to send the blocks near their times tells nothing either way.
  if (first_at > 0.1 || sent_at > 1.05) {
    GTEST_SKIP() << "the blocks went out at " << first_at << " s and " << sent_at << " s";
  }

  auto samples = read_all(path);
  // 800 samples, 4,001 to 4,002 of silence (half a second and the sample that makes it more),
  // then the 800 of the later block.
  ASSERT_GE(samples.size(), 800u + 4001u + 800u);
  ASSERT_LE(samples.size(), 800u + 4002u + 800u);
  const std::size_t silence = samples.size() - 1600;
  EXPECT_NEAR(samples[799], 0.25f, 1e-4);
  EXPECT_EQ(samples[800], 0.0f);
  EXPECT_EQ(samples[800 + silence - 1], 0.0f);
  EXPECT_NEAR(samples[800 + silence], 0.5f, 1e-4);
}

TEST(TrackWriter, WriterEndsByItselfWhenItsLastSenderIsGone) {
  test::TempDir dir;
  auto path = dir / "t.wav";
  auto writer = spawn_track_writer(path, 8000, MonoClock::now());
  ASSERT_TRUE(writer);
  LevelCell level;
  route_captured_chunk(AudioChunk(800, 0.25f), writer->sink, level, 8000, TrackSource::Microphone);
  auto counters = writer->control.counters;
  {
    TrackWriter dropped = std::move(*writer);
    // dropped's sink goes with it; its control detaches the thread.
  }
  EXPECT_TRUE(test::eventually([&] { return counters->finalized.load(); }));
  EXPECT_EQ(read_all(path).size(), 800u);
}

TEST(TrackWriter, CreateAndWriteFailures) {
  test::TempDir dir;
  auto bad = spawn_track_writer(dir / "missing" / "t.wav", 16000, MonoClock::now());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Failed to create audio track " + (dir / "missing" / "t.wav").string() +
                             ": No such file or directory (os error 2)");

  // A file size limit makes the writes fail part-way.
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto writer = spawn_track_writer(dir / "big.wav", 16000, MonoClock::now());
  ASSERT_TRUE(writer);
  LevelCell level;
  for (int i = 0; i < 10; ++i) route_captured_chunk(AudioChunk(4000, 0.1f), writer->sink, level, 16000, TrackSource::Microphone);
  auto result = stop_track_writer(writer->control);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to write audio track: File too large (os error 27)");
  EXPECT_TRUE(writer->control.counters->write_failed.load());
  EXPECT_FALSE(writer->control.counters->finalized.load());

  TrackWriterControl none;
  EXPECT_TRUE(stop_track_writer(none));
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(TrackWriter, TrackAtTheSizeLimitStopsGrowingAndIsFlagged) {
  test::TempDir dir;
  log::Capture logs;
  // A limit of 1,000 data bytes stands in for the 4 GiB of the size fields.
  auto writer = spawn_track_writer(dir / "t.wav", 16000, MonoClock::now(), 1000);
  ASSERT_TRUE(writer);
  LevelCell level;
  for (int i = 0; i < 4; ++i) route_captured_chunk(AudioChunk(300, 0.5f), writer->sink, level, 16000, TrackSource::Microphone);
  ASSERT_TRUE(stop_track_writer(writer->control));
  auto counters = writer->control.counters;
  EXPECT_TRUE(counters->size_limit_reached.load());
  EXPECT_TRUE(counters->finalized.load());
  EXPECT_EQ(counters->written_samples.load(), 500u);
  std::string bytes = test::read_file(dir / "t.wav");
  EXPECT_EQ(bytes.size(), 44u + 1000u);
  std::uint32_t data = 0;
  std::memcpy(&data, bytes.data() + 40, 4);
  EXPECT_EQ(data, 1000u);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "quorvane::meeting", "largest size a WAV file can hold"));
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

std::size_t count_of(const std::vector<float>& samples, float value) {
  return static_cast<std::size_t>(std::count(samples.begin(), samples.end(), value));
}

// The meeting's folder deleted while the track records: the writer makes the file again where it
// was, with what it had already written, and records on into it.
TEST(TrackWriter, ATrackWhoseFolderIsDeletedIsWrittenAgainAndRecordsOn) {
  test::TempDir dir;
  log::Capture logs;
  const auto folder = dir / "recordings" / "2025-03-04 0930 Sync";
  std::filesystem::create_directories(folder);
  const auto path = folder / "microphone.wav";
  auto writer = spawn_track_writer(path, 16000, MonoClock::now(), kMaxWavDataBytes, 50ms);
  ASSERT_TRUE(writer) << writer.error();
  LevelCell level;
  route_captured_chunk(AudioChunk(1600, 0.25f), writer->sink, level, 16000, TrackSource::Microphone);
  ASSERT_TRUE(test::eventually([&] { return writer->control.counters->written_samples.load() >= 1600; }));

  std::filesystem::remove_all(dir / "recordings");
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(path); }));
  route_captured_chunk(AudioChunk(800, 0.5f), writer->sink, level, 16000, TrackSource::Microphone);
  auto counters = writer->control.counters;
  ASSERT_TRUE(stop_track_writer(writer->control));

  EXPECT_TRUE(counters->finalized.load());
  EXPECT_FALSE(counters->write_failed.load());
  const auto samples = read_all(path);
  ASSERT_GE(samples.size(), 2400u);
  EXPECT_EQ(samples[0], 8191 / 32767.0f);
  EXPECT_EQ(count_of(samples, 8191 / 32767.0f), 1600u);   // what was written before the deletion
  EXPECT_EQ(count_of(samples, 16383 / 32767.0f), 800u);   // and what came after it
  EXPECT_EQ(samples.size(), counters->written_samples.load());
  EXPECT_TRUE(logs.contains(log::Level::Warn, "quorvane::meeting", "was deleted while recording; it was written again"));
}

// A file deleted in the last moments before the stop is written again by the finalize.
TEST(TrackWriter, AFileDeletedJustBeforeTheStopIsWrittenAgainByTheFinalize) {
  test::TempDir dir;
  const auto path = dir / "system-audio.wav";
  auto writer = spawn_track_writer(path, 16000, MonoClock::now(), kMaxWavDataBytes, std::chrono::hours(1));
  ASSERT_TRUE(writer);
  LevelCell level;
  route_captured_chunk(AudioChunk(1000, 0.25f), writer->sink, level, 16000, TrackSource::System);
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::file_size(path) >= 44 + 2000; }));
  std::filesystem::remove(path);
  auto stopped = stop_track_writer(writer->control);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(count_of(read_all(path), 8191 / 32767.0f), 1000u);
}

// When the folder cannot be made again (a file now stands where it was), the track's health says
// so at once, long before the stop, and the stop answers why.
TEST(TrackWriter, ATrackThatCannotBeWrittenAgainFailsAtOnce) {
  test::TempDir dir;
  const auto folder = dir / "meeting";
  std::filesystem::create_directories(folder);
  auto writer = spawn_track_writer(folder / "microphone.wav", 16000, MonoClock::now(), kMaxWavDataBytes, 50ms);
  ASSERT_TRUE(writer);
  LevelCell level;
  route_captured_chunk(AudioChunk(1600, 0.25f), writer->sink, level, 16000, TrackSource::Microphone);
  std::filesystem::remove_all(folder);
  test::write_file(folder, "not a folder");
  auto counters = writer->control.counters;
  EXPECT_TRUE(test::eventually([&] { return counters->write_failed.load(); }));
  auto stopped = stop_track_writer(writer->control);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Failed to write audio track: " + (folder / "microphone.wav").string() +
                                 " was deleted while recording and could not be written again: Not a directory (os error 20)");
  EXPECT_FALSE(counters->finalized.load());
}

}  // namespace
}  // namespace qv
