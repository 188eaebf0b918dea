/*
 * Writes 16-bit mono WAV files through WavWriter, then checks their raw bytes or reads the samples
 * back through WavReader and read_track_chunk. flush_header and finalize bring the header up to
 * date, so several tests turn on how the declared sample count relates to the bytes on disk.
 * Malformed files are built by hand from strings. The last tests copy tracks with
 * export_track_file, including one still being written.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include "audio/wav_file.hpp"
#include "tests/support/test_support.hpp"

namespace qv {
namespace {

// Copies the four bytes out because the offset need not be aligned for a 32-bit read. They are
// taken in host order, which matches WAV's little-endian fields on a little-endian machine. There
// is no bounds check: four bytes must exist from the offset on.
std::uint32_t u32_at(const std::string& bytes, std::size_t offset) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

TEST(WavFile, WriterProducesCanonicalHeaderAndReaderReadsItBack) {
  test::TempDir dir;
  auto path = dir / "t.wav";
  auto writer = WavWriter::create(path, 44100);
  ASSERT_TRUE(writer) << writer.error();
  for (float x : {0.0f, 0.5f, -0.5f, 1.5f, -1.5f, 1.0f}) ASSERT_TRUE(writer->write_sample(float_to_pcm16(x)));
  ASSERT_TRUE(writer->finalize());

  std::string bytes = test::read_file(path);
  ASSERT_EQ(bytes.size(), 44u + 12u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  // The RIFF size leaves out the first 8 bytes: 56 in the file minus 8 is 48, or 12 of data plus
  // 36 of header.
  EXPECT_EQ(u32_at(bytes, 4), 12u + 36u);
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(bytes, 16), 16u);
  EXPECT_EQ(u32_at(bytes, 24), 44100u);
  EXPECT_EQ(u32_at(bytes, 28), 88200u);
  EXPECT_EQ(bytes.substr(36, 4), "data");
  EXPECT_EQ(u32_at(bytes, 40), 12u);

  auto reader = WavReader::open(path);
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->sample_rate(), 44100u);
  EXPECT_EQ(reader->channels(), 1);
  auto chunk = read_track_chunk(*reader, 100);
  ASSERT_TRUE(chunk);
  // Scaling truncates, so 0.5 becomes 16383 (from 16383.5) and comes back slightly under 0.5. The
  // inputs 1.5 and -1.5 were clamped when written and return as 1.0 and -1.0. Asking for 100
  // samples with 6 left yields the 6.
  std::vector<float> expected = {0.0f, 16383 / 32767.0f, -16383 / 32767.0f, 1.0f, -1.0f, 1.0f};
  EXPECT_EQ(*chunk, expected);
  // At the end: an empty list, not an error.
  auto rest = read_track_chunk(*reader, 10);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->empty());
}

TEST(WavFile, SampleConversionTruncatesAndClamps) {
  struct Case { float in; std::int16_t out; };
  for (auto c : {Case{1.5f, 32767}, Case{-1.5f, -32767}, Case{0.5f, 16383}, Case{-0.5f, -16383},
                 Case{std::nanf(""), 0}, Case{0.99999f, 32766}}) {
    // Truncation goes toward zero: 0.99999 * 32767 is about 32766.67 and gives 32766. Negative
    // overload stops at -32767, not -32768, and NaN becomes silence.
    EXPECT_EQ(float_to_pcm16(c.in), c.out) << c.in;
  }
  // The many-at-a-time form agrees with the single one everywhere, the odd tail included.
  std::vector<float> many = {1.5f, -1.5f, 0.5f, -0.5f, std::nanf(""), 0.99999f, -0.0f, 1e-9f, -1.0f, 1.0f,
                             -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
                             -0.99999f, 3e38f, 0.25f, -0.75f, 2.5e-5f};
  // With the 17 values above this makes 2017, an odd count, and the 1.3 amplitude drives the sine
  // past both clamps.
  for (int i = 0; i < 2000; ++i) many.push_back(std::sin(0.37f * static_cast<float>(i)) * 1.3f);
  std::vector<std::int16_t> out(many.size());
  floats_to_pcm16(many.data(), many.size(), out.data());
  for (std::size_t i = 0; i < many.size(); ++i) ASSERT_EQ(out[i], float_to_pcm16(many[i])) << many[i];
}

TEST(WavFile, HeaderFlushKeepsFileReadableWhileOpen) {
  test::TempDir dir;
  auto path = dir / "live.wav";
  auto writer = WavWriter::create(path, 48000);
  ASSERT_TRUE(writer);
  std::vector<std::int16_t> samples(10000, 7);
  ASSERT_TRUE(writer->write_samples(samples.data(), samples.size()));
  ASSERT_TRUE(writer->flush_header());
  ASSERT_TRUE(writer->write_sample(1));  // after the flush: on disk later, not yet declared
  auto reader = WavReader::open(path);
  ASSERT_TRUE(reader);
  // The count comes from the header as last flushed, so the sample written afterwards is not
  // included until finalize updates it.
  EXPECT_EQ(reader->sample_count(), 10000u);
  ASSERT_TRUE(writer->finalize());
  EXPECT_EQ(WavReader::open(path)->sample_count(), 10001u);
}

TEST(WavFile, ReaderFindsDataAfterExtraChunksAndRejectsBadFiles) {
  test::TempDir dir;
  // A header with a LIST chunk between fmt and data, as other tools write.
  std::string wav = "RIFF";
  wav += std::string("\0\0\0\0", 4) + "WAVEfmt ";
  auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  wav += u32(16) + u16(1) + u16(1) + u32(8000) + u32(16000) + u16(2) + u16(16);
  // RIFF chunks are padded to an even length and the pad byte is not counted in the size: 3
  // declared, 4 stored. A reader that skipped only 3 would look for the next chunk one byte early
  // and miss the data.
  wav += "LIST" + u32(3) + "abc" + std::string(1, '\0');
  wav += "data" + u32(4) + u16(32767) + u16(static_cast<std::uint16_t>(-32768));
  test::write_file(dir / "extra.wav", wav);
  auto reader = WavReader::open(dir / "extra.wav");
  ASSERT_TRUE(reader) << reader.error();
  auto samples = read_track_chunk(*reader, 5);
  ASSERT_TRUE(samples);
  ASSERT_EQ(samples->size(), 2u);
  EXPECT_EQ((*samples)[0], 1.0f);
  // The reader divides by 32767, so -32768 comes out near -1.00003, a value that samples made by
  // float_to_pcm16 do not reach.
  EXPECT_LT((*samples)[1], -1.0f);
  EXPECT_TRUE(is_readable_wav(dir / "extra.wav"));

  test::write_file(dir / "short.wav", wav.substr(0, 43));
  test::write_file(dir / "junk.wav", std::string(44, 'x'));
  EXPECT_FALSE(is_readable_wav(dir / "short.wav"));
  EXPECT_FALSE(is_readable_wav(dir / "junk.wav"));
  EXPECT_FALSE(is_readable_wav(dir / "missing.wav"));
  EXPECT_FALSE(is_readable_wav(dir.path()));

  // A truncated sample inside the declared data is a decode error with the fixed prefix.
  std::string cut = wav.substr(0, wav.size() - 1);
  test::write_file(dir / "cut.wav", cut);
  auto r2 = WavReader::open(dir / "cut.wav");
  ASSERT_TRUE(r2);
  auto bad = read_track_chunk(*r2, 5);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to decode meeting audio: ")) << bad.error();
}

TEST(WavFile, CreateAndWriteErrorsCarryTheSystemText) {
  // On Linux /dev/full opens normally but fails each write with this error, so create must already
  // write to the file and report the failure.
  auto full = WavWriter::create("/dev/full", 16000);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "No space left on device (os error 28)");
  test::TempDir dir;
  auto missing = WavWriter::create(dir / "no" / "such.wav", 16000);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qv

#include "audio/track_export.hpp"

namespace qv {
namespace {

TEST(TrackExport, CopiesOverTheDestinationOrExplains) {
  test::TempDir dir;
  test::write_file(dir / "microphone.wav", "track bytes");
  test::write_file(dir / "out.wav", "older and longer content");
  ASSERT_TRUE(export_track_file((dir / "microphone.wav").string(), dir / "out.wav"));
  EXPECT_EQ(test::read_file(dir / "out.wav"), "track bytes");
  EXPECT_EQ(export_track_file(std::string(), dir / "x.wav").error(), "That audio track is not available yet");
  EXPECT_EQ(export_track_file(std::nullopt, dir / "x.wav").error(), "That audio track is not available yet");
  EXPECT_EQ(export_track_file((dir / "gone.wav").string(), dir / "x.wav").error(),
            "Failed to export audio: No such file or directory (os error 2)");
}

TEST(TrackExport, ACopyOfATrackBeingRecordedDeclaresTheSamplesItHolds) {
  test::TempDir dir;
  const auto path = dir / "microphone.wav";
  auto writer = WavWriter::create(path, 48000);
  ASSERT_TRUE(writer) << writer.error();
  std::vector<std::int16_t> samples(1500);
  // Values run from -3000 to 7493 without repeating, inside the 16-bit range, so a lost or shifted
  // sample shows.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 7 - 3000);
  ASSERT_TRUE(writer->write_samples(samples.data(), 1000));
  ASSERT_TRUE(writer->flush_header());
  // Samples written since the last header update, and the first byte of one more.
  ASSERT_TRUE(writer->write_samples(samples.data() + 1000, 500));
  ASSERT_TRUE(writer->flush_data());
  {
    std::ofstream more(path, std::ios::binary | std::ios::app);
    more.put('\x11');
  }
  ASSERT_EQ(std::filesystem::file_size(path), 44u + 3001u);

  ASSERT_TRUE(export_track_file(path.string(), dir / "copy.wav"));
  // The source header still declared 1000 samples while the file held 1500 and a half. The copy
  // drops the odd byte and declares 1500, which is 3000 bytes of data.
  EXPECT_EQ(std::filesystem::file_size(dir / "copy.wav"), 44u + 3000u);
  auto copy = WavReader::open(dir / "copy.wav");
  ASSERT_TRUE(copy) << copy.error();
  ASSERT_EQ(copy->sample_count(), 1500u);
  std::vector<std::int16_t> read(1500);
  ASSERT_EQ(copy->read_samples(read.data(), read.size()).value_or(0), 1500u);
  EXPECT_EQ(read, samples);
  // The track itself is left as it was.
  EXPECT_EQ(std::filesystem::file_size(path), 44u + 3001u);
}

}  // namespace
}  // namespace qv
