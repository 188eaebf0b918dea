#pragma once
// The tray's image and its three looks. The glyph is decoded and tinted anew on every call.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/shell_port.hpp"
#include "app/support/result.hpp"

namespace qv::shell {

inline constexpr const char* kTrayId = "main-tray";
inline constexpr const char* kDefaultTrayTooltip = "Quorvane \u2014 Meeting recorder";

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // row by row, 4 bytes a pixel
};

struct Rgb {
  std::uint8_t red, green, blue;
};

// How the tray looks in one state.
struct TrayLook {
  const char* toggle_text;
  bool toggle_enabled;
  Rgb colour;
  const char* tooltip;
};
TrayLook tray_look(TrayState state);

// The embedded PNG of the glyph.
std::span<const unsigned char> tray_glyph_png();

// Decodes a PNG that must be 8-bit RGBA.
Result<RgbaImage> decode_rgba_png(std::span<const unsigned char> png);

// The glyph with every pixel whose alpha is not 0 painted in the colour, alpha kept.
Result<RgbaImage> tint_image(const RgbaImage& image, Rgb colour);
Result<RgbaImage> tinted_tray_icon(std::uint8_t red, std::uint8_t green, std::uint8_t blue);

// ARGB32 in network byte order, as StatusNotifierItem pixmaps carry it.
std::vector<std::uint8_t> to_argb32_network_order(const RgbaImage& image);

}  // namespace qv::shell
