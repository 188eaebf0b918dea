/*
 * Checks the repair of WAV tracks whose header sizes do not match the file, and the duration read
 * from a header. Tests build a track in memory, write it to a temporary folder, call the function
 * and compare the bytes on disk with what was written. Size fields are read back through u32_at,
 * and failures are compared by their full message.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "audio/wav_repair.hpp"
#include "tests/support/test_support.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Reads a little-endian number by starting at its highest byte. The cast matters because a
// negative char would otherwise spread its sign over the upper bits. The caller must supply at
// least offset + 4 bytes.
std::uint32_t u32_at(const std::string& bytes, size_t offset) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return v;
}

// A canonical 44-byte header declaring `declared` data bytes, followed by `extra` sample bytes.
std::string track(std::uint32_t declared, size_t extra, std::uint16_t block_align = 2, std::uint32_t rate = 44100) {
  // The channel count stays 1 whatever block_align is, so a test with 4-byte frames depends on the
  // block align field and not on channels times sample width.
  std::string h(44, '\0');
  auto put16 = [&](size_t o, std::uint16_t v) { h[o] = char(v & 0xFF); h[o + 1] = char(v >> 8); };
  auto put32 = [&](size_t o, std::uint32_t v) { for (int i = 0; i < 4; ++i) h[o + i] = char((v >> (8 * i)) & 0xFF); };
  h.replace(0, 4, "RIFF");
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 header bytes plus the data.
  put32(4, declared + 36);
  h.replace(8, 4, "WAVE");
  h.replace(12, 4, "fmt ");
  put32(16, 16);
  put16(20, 1);
  put16(22, 1);
  put32(24, rate);
  put32(28, rate * block_align);
  put16(32, block_align);
  put16(34, 16);
  h.replace(36, 4, "data");
  put32(40, declared);
  return h + std::string(extra, '\x11');
}

// The expected result for a track without content: a bare 44-byte header for mono 16-bit audio at
// 48000 Hz.
const std::string kEmptyTrack = [] {
  std::string t = track(0, 0, 2, 48000);
  return t;
}();

TEST(WavRepair, SetsSizesToWholeFramesOfTheRealLength) {
  struct Case {
    const char* name;
    size_t extra;
    std::uint16_t block_align;
    std::uint32_t expected_data;
  };
  // Data sizes are rounded down to whole frames: 1001 bytes in 2-byte frames give 1000, and 10
  // bytes in 4-byte frames give 8.
  const Case cases[] = {
      {"header only", 0, 2, 0},
      {"one odd byte", 1, 2, 0},
      {"trailing partial frame", 1001, 2, 1000},
      {"stereo frames", 10, 4, 8},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    const fs::path p = dir / c.name;
    // The declared size is the largest that still leaves room for the 36 header bytes, so the RIFF
    // field becomes 0xFFFFFFFF without wrapping.
    const std::string original = track(0xFFFFFFFFu - 36, c.extra, c.block_align);
    test::write_file(p, original);
    ASSERT_TRUE(repair_interrupted_wav(p)) << c.name;
    const std::string after = test::read_file(p);
    // A trailing partial frame stays in the file; the declared size merely stops before it.
    EXPECT_EQ(after.size(), original.size()) << c.name;
    EXPECT_EQ(u32_at(after, 40), c.expected_data) << c.name;
    EXPECT_EQ(u32_at(after, 4), c.expected_data + 36) << c.name;
    // Only the two size fields change.
    EXPECT_EQ(after.substr(8, 32), original.substr(8, 32)) << c.name;
    EXPECT_EQ(after.substr(44), original.substr(44)) << c.name;
  }
}

TEST(WavRepair, MissingOrEmptyFileBecomesAnEmpty48kTrack) {
  test::TempDir dir;
  ASSERT_TRUE(repair_interrupted_wav(dir / "missing.wav"));
  EXPECT_EQ(test::read_file(dir / "missing.wav"), kEmptyTrack);
  test::write_file(dir / "empty.wav", "");
  ASSERT_TRUE(repair_interrupted_wav(dir / "empty.wav"));
  EXPECT_EQ(test::read_file(dir / "empty.wav"), kEmptyTrack);
  EXPECT_DOUBLE_EQ(wav_duration_seconds(dir / "empty.wav"), 0.0);
}

TEST(WavRepair, RefusesWhatItCannotRepairWithoutTouchingIt) {
  test::TempDir dir;
  // One byte short of a full header.
  test::write_file(dir / "short.wav", track(0, 0).substr(0, 43));
  std::string extra_chunk = track(0, 8);
  // Puts another chunk tag at offset 36, where the repair expects the data chunk.
  extra_chunk.replace(36, 4, "LIST");
  test::write_file(dir / "list.wav", extra_chunk);
  // With a block align of 0 there is no frame size to round to, so the repair must refuse.
  std::string zero_align = track(0, 8, 0);
  test::write_file(dir / "align.wav", zero_align);
  std::string not_riff = track(0, 8);
  not_riff.replace(0, 4, "RIFX");
  test::write_file(dir / "rifx.wav", not_riff);

  struct Case {
    std::string file;
    std::string expected;
  };
  const auto shown = [&](const char* name) { return (dir / name).string(); };
  const Case cases[] = {
      {"short.wav", "Interrupted audio track " + shown("short.wav") + " has an incomplete WAV header"},
      {"list.wav", "Interrupted audio track " + shown("list.wav") + " has an unsupported WAV header"},
      {"rifx.wav", "Interrupted audio track " + shown("rifx.wav") + " has an unsupported WAV header"},
      {"align.wav", "Interrupted audio track " + shown("align.wav") + " has an invalid sample size"},
  };
  for (const auto& c : cases) {
    // Taken before the call, so the last check proves that a refusal leaves the bytes as they
    // were.
    const std::string before = test::read_file(dir / c.file);
    auto r = repair_interrupted_wav(dir / c.file);
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.error(), c.expected);
    EXPECT_EQ(test::read_file(dir / c.file), before) << c.file;
  }
}

TEST(WavRepair, ReportsFileSystemFailures) {
  test::TempDir dir;
  // A missing parent folder: the empty track cannot be created.
  const fs::path orphan = dir / "gone" / "microphone.wav";
  // The repair creates a missing track but not its missing folder.
  auto r = repair_interrupted_wav(orphan);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to recover audio track " + orphan.string() + ": No such file or directory (os error 2)");
  // A folder where the track is expected cannot be opened for writing.
  fs::create_directories(dir / "folder.wav");
  r = repair_interrupted_wav(dir / "folder.wav");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to open interrupted audio " + (dir / "folder.wav").string() + ": Is a directory (os error 21)");
}

TEST(WavRepair, LongTrackIsCappedAtTheLargest32BitSize) {
  test::TempDir dir;
  const fs::path p = dir / "long.wav";
  // Only the header is written here; the frame size of 4 decides the rounding below.
  test::write_file(p, track(0, 0, 4));
  // A sparse file just over 4 GiB of data.
  fs::resize_file(p, 44 + 0x100000000ull + 6);
  ASSERT_TRUE(repair_interrupted_wav(p));
  // Reads just the header, since loading the whole file would take over 4 GiB of memory.
  std::string head(44, '\0');
  std::ifstream(p, std::ios::binary).read(head.data(), 44);
  // The cap 0xFFFFFFDB leaves 3 over when divided by 4, so the data size is 0xFFFFFFD8 and the
  // RIFF size 0xFFFFFFFC. Merely truncating the real length to 32 bits would leave 6 bytes.
  EXPECT_EQ(u32_at(head, 40), 0xFFFFFFDBu - (0xFFFFFFDBu % 4));
  EXPECT_EQ(u32_at(head, 4), 0xFFFFFFDBu - (0xFFFFFFDBu % 4) + 36);
}

TEST(WavDuration, ReadsDeclaredFramesOverRate) {
  test::TempDir dir;
  // 32000 bytes in 2-byte frames are 16000 frames, which last one second at 16000 Hz.
  test::write_file(dir / "a.wav", track(32000, 32000, 2, 16000));
  EXPECT_DOUBLE_EQ(wav_duration_seconds(dir / "a.wav"), 1.0);
  // A rate of 0 must give 0 instead of a division by zero.
  test::write_file(dir / "zero_rate.wav", track(100, 100, 2, 0));
  EXPECT_DOUBLE_EQ(wav_duration_seconds(dir / "zero_rate.wav"), 0.0);
  // This text is exactly 44 bytes long, so it is its content and not its length that rules it out
  // as a header.
  test::write_file(dir / "junk.wav", "not a wav file at all, no header in here....");
  EXPECT_DOUBLE_EQ(wav_duration_seconds(dir / "junk.wav"), 0.0);
  EXPECT_DOUBLE_EQ(wav_duration_seconds(dir / "missing.wav"), 0.0);
}

}  // namespace
}  // namespace qv
