/*
 * Checks the audio helpers on small inputs with hand-computed results: integer scaling,
 * downmixing, block level and path text.
 */
#include <gtest/gtest.h>

#include "audio/sample_convert.hpp"

namespace qv {
namespace {

TEST(SampleConvert, IntegerFormatsToFloat) {
  std::vector<std::int16_t> i16 = {-32768, 0, 32767};
  auto f = i16_to_float(i16);
  // Signed samples are divided by 32767, so -32768 lands just below -1.
  EXPECT_FLOAT_EQ(f[0], -1.0000305f);
  EXPECT_EQ(f[1], 0.0f);
  EXPECT_EQ(f[2], 1.0f);
  std::vector<std::uint16_t> u16 = {0, 32768, 65535};
  auto g = u16_to_float(u16);
  EXPECT_EQ(g[0], -1.0f);
  EXPECT_EQ(g[1], 0.0f);
  // Unsigned samples are centred on 32768: (65535 - 32768) / 32768 = 0.9999695.
  EXPECT_FLOAT_EQ(g[2], 0.9999695f);
}

TEST(SampleConvert, DownmixAveragesFramesAndAShortLastGroup) {
  std::vector<float> stereo = {0.5f, -0.5f, 0.2f, 0.4f};
  auto mono = downmix_to_mono(stereo, 2);
  ASSERT_EQ(mono.size(), 2u);
  EXPECT_EQ(mono[0], 0.0f);
  EXPECT_FLOAT_EQ(mono[1], 0.3f);

  std::vector<float> seven = {1, 2, 3, 4, 5, 6, 7};
  auto three = downmix_to_mono(seven, 3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0], 2.0f);
  EXPECT_EQ(three[1], 5.0f);
  // The leftover group holds one sample and is averaged over its own size: 7 / 1, not 7 / 3.
  EXPECT_EQ(three[2], 7.0f);

  EXPECT_EQ(downmix_to_mono(seven, 1), seven);
  EXPECT_EQ(downmix_to_mono(seven, 0), seven);
}

TEST(SampleConvert, LevelIsCappedRms) {
  EXPECT_EQ(block_level(std::vector<float>{}), 0.0f);
  EXPECT_EQ(block_level(std::vector<float>{0, 0}), 0.0f);
  EXPECT_FLOAT_EQ(block_level(std::vector<float>{0.5f, -0.5f}), 0.5f);
  // The RMS here is 3, capped to 1.
  EXPECT_EQ(block_level(std::vector<float>{3.0f, 3.0f}), 1.0f);
}

TEST(SampleConvert, PathTextReplacesInvalidBytes) {
  // The literal is split because \xFF would otherwise take the following b as another hex digit.
  EXPECT_EQ(path_to_string("/tmp/a\xFF" "b/c.wav"), "/tmp/a\xEF\xBF\xBD" "b/c.wav");
  EXPECT_EQ(path_to_string("/tmp/caf\xC3\xA9"), "/tmp/caf\xC3\xA9");
}

}  // namespace
}  // namespace qv
