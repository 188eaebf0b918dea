/*
 * Checks the tray's look in each state, the tinting of its glyph and the byte order of the status
 * notifier pixmap. The glyph is decoded from its PNG and tinted, and the two pixel buffers are
 * compared at the same index, which works because both hold four bytes per pixel with alpha last.
 * Decoding reports failure through its return value, so the tests look at that before any pixel.
 */
#include <gtest/gtest.h>

#include "shell/tray_icon.hpp"

namespace qv::shell {
namespace {

TEST(TrayLook, StateTable) {
  struct Row {
    TrayState state;
    const char* text;
    bool enabled;
    Rgb colour;
    const char* tooltip;
  };
  for (const Row& row : {
           Row{TrayState::Idle, "Start Recording", true, {44, 37, 32}, "Quorvane \xE2\x80\x94 Meeting recorder"},
           Row{TrayState::Recording, "Stop Recording", true, {132, 47, 43},
               "Quorvane \xE2\x80\x94 Recording meeting..."},
           Row{TrayState::Transcribing, "Start Recording", false, {245, 166, 35},
               "Quorvane \xE2\x80\x94 Transcribing meeting..."},
       }) {
    TrayLook look = tray_look(row.state);
    EXPECT_STREQ(look.toggle_text, row.text);
    EXPECT_EQ(look.toggle_enabled, row.enabled);
    EXPECT_EQ(look.colour.red, row.colour.red);
    EXPECT_EQ(look.colour.green, row.colour.green);
    EXPECT_EQ(look.colour.blue, row.colour.blue);
    EXPECT_STREQ(look.tooltip, row.tooltip);
  }
  EXPECT_STREQ(kDefaultTrayTooltip, tray_look(TrayState::Idle).tooltip);
}

TEST(TrayIcon, TintKeepsAlphaAndTransparentPixels) {
  auto glyph = decode_rgba_png(tray_glyph_png());
  ASSERT_TRUE(glyph.has_value()) << glyph.error();
  // The pixel offsets at the end of this test are worked out for a width of 44, so a resized glyph
  // has to stop here.
  ASSERT_EQ(glyph->width, 44);
  ASSERT_EQ(glyph->height, 44);

  auto tinted = tinted_tray_icon(132, 47, 43);
  ASSERT_TRUE(tinted.has_value());
  // 44 x 44 pixels of 4 bytes make 7744 bytes; the loop reads up to i + 3 without a check of its
  // own.
  ASSERT_EQ(tinted->rgba.size(), 44u * 44u * 4u);
  size_t transparent = 0, faint = 0, opaque = 0;
  for (size_t i = 0; i < tinted->rgba.size(); i += 4) {
    uint8_t alpha = glyph->rgba[i + 3];
    ASSERT_EQ(tinted->rgba[i + 3], alpha);
    if (alpha == 0) {
      ++transparent;
      // The OR is 0 only when all three channels are 0, so a clear pixel must not carry the tint.
      EXPECT_EQ(tinted->rgba[i] | tinted->rgba[i + 1] | tinted->rgba[i + 2], 0);
    } else {
      faint += alpha <= 4;
      opaque += alpha == 255;
      // The tint is stored unscaled: a pixel with alpha 2 still holds 132, 47, 43, so the colour
      // is not premultiplied.
      EXPECT_EQ(tinted->rgba[i], 132);
      EXPECT_EQ(tinted->rgba[i + 1], 47);
      EXPECT_EQ(tinted->rgba[i + 2], 43);
    }
  }
  // The glyph draws three bars with a faint outline on a transparent ground.
  EXPECT_GT(transparent, 0u);
  EXPECT_GT(faint, 0u);
  EXPECT_GT(opaque, 0u);
  // The tallest bar's opaque core, the short bar's top is clear.
  EXPECT_EQ(tinted->rgba[(20 * 44 + 22) * 4 + 3], 255);
  EXPECT_EQ(tinted->rgba[(5 * 44 + 8) * 4 + 3], 0);
}

TEST(TrayIcon, StatusNotifierPixmapIsArgbInNetworkOrder) {
  // Alpha moves from last to first within each pixel: 1, 2, 3, 4 becomes 4, 1, 2, 3.
  RgbaImage image{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_EQ(to_argb32_network_order(image), (std::vector<uint8_t>{4, 1, 2, 3, 8, 5, 6, 7}));
}

TEST(TrayIcon, UndecodableOrNonRgbaImagesFail) {
  const unsigned char garbage[] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(decode_rgba_png(garbage).has_value());
  // A valid 1x1 RGB (no alpha) PNG.
  const unsigned char rgb_png[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49,
                                   0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02,
                                   0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00, 0x0c, 0x49, 0x44,
                                   0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01,
                                   0x00, 0xc9, 0xfe, 0x92, 0xef, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44,
                                   0xae, 0x42, 0x60, 0x82};
  auto rgb = decode_rgba_png(rgb_png);
  // Fatal, because error() may be read only when there is no value.
  ASSERT_FALSE(rgb.has_value());
  EXPECT_EQ(rgb.error(), "the image is not 8-bit RGBA");
}

}  // namespace
}  // namespace qv::shell
