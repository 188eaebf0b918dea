/*
 * Supplies the tray's texts and colours for each state and prepares its picture: the embedded PNG
 * is decoded, recoloured and, for D-Bus, reordered byte by byte. The steps hand on an RgbaImage
 * whose rows are packed without padding, which the index arithmetic relies on.
 */
#include "shell/tray_icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

namespace qv::shell {

TrayLook tray_look(TrayState state) {
  switch (state) {
    case TrayState::Recording:
      return {"Stop Recording", true, {132, 47, 43}, "Quorvane \u2014 Recording meeting..."};
    case TrayState::Transcribing:
      return {"Start Recording", false, {245, 166, 35}, "Quorvane \u2014 Transcribing meeting..."};
    // A state outside the enumeration gets the idle look.
    case TrayState::Idle:
    default:
      return {"Start Recording", true, {44, 37, 32}, "Quorvane \u2014 Meeting recorder"};
  }
}

Result<RgbaImage> decode_rgba_png(std::span<const unsigned char> png) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (loader == nullptr) {
    std::string message = error ? error->message : "no PNG loader";
    g_clear_error(&error);
    return fail(message);
  }
  bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error);
  // A loader has to be closed before it is released, even after a failed write. In that case the
  // error is already set, so close gets null rather than overwriting it.
  bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
  if (!written || !closed) {
    std::string message = error ? error->message : "the image cannot be decoded";
    g_clear_error(&error);
    g_object_unref(loader);
    return fail(message);
  }
  // The pixbuf belongs to the loader, so the loader is released only after the pixels are copied.
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (pixbuf == nullptr || gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || !gdk_pixbuf_get_has_alpha(pixbuf) ||
      gdk_pixbuf_get_n_channels(pixbuf) != 4) {
    g_object_unref(loader);
    return fail("the image is not 8-bit RGBA");
  }
  RgbaImage image;
  image.width = gdk_pixbuf_get_width(pixbuf);
  image.height = gdk_pixbuf_get_height(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  image.rgba.resize(static_cast<size_t>(image.width) * image.height * 4);
  // Copied row by row because the source may pad its rows: at a width of 22 a row holds 88 bytes,
  // while the stride can be larger.
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(&image.rgba[static_cast<size_t>(y) * image.width * 4], pixels + static_cast<size_t>(y) * stride,
                static_cast<size_t>(image.width) * 4);
  }
  g_object_unref(loader);
  return image;
}

Result<RgbaImage> tint_image(const RgbaImage& image, Rgb colour) {
  // The buffer must hold exactly width * height * 4 bytes, so a 2 x 2 image needs 16.
  if (image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4) return fail("the image is damaged");
  RgbaImage out = image;
  for (size_t i = 0; i + 3 < out.rgba.size(); i += 4) {
    if (out.rgba[i + 3] == 0) continue;
    out.rgba[i] = colour.red;
    out.rgba[i + 1] = colour.green;
    out.rgba[i + 2] = colour.blue;
  }
  return out;
}

Result<RgbaImage> tinted_tray_icon(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  auto glyph = decode_rgba_png(tray_glyph_png());
  if (!glyph) return fail(glyph.error());
  return tint_image(*glyph, {red, green, blue});
}

// Moves alpha to the front of each pixel: 10, 20, 30, 255 becomes 255, 10, 20, 30. Writing single
// bytes gives the same order on any processor.
std::vector<std::uint8_t> to_argb32_network_order(const RgbaImage& image) {
  std::vector<std::uint8_t> out(image.rgba.size());
  for (size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    out[i] = image.rgba[i + 3];
    out[i + 1] = image.rgba[i];
    out[i + 2] = image.rgba[i + 1];
    out[i + 3] = image.rgba[i + 2];
  }
  return out;
}

}  // namespace qv::shell
