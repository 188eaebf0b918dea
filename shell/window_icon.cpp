/*
 * Draws the window icon with cairo on an in-memory surface and returns it as a pixbuf.
 */
#include "shell/window_icon.hpp"

#include <gdk/gdk.h>

#include <cmath>

namespace qv::shell {

namespace {

// Adds four quarter circles clockwise from the top right; cairo joins them with the straight
// edges. The new sub-path prevents a stray line from an earlier point. r should be at most half
// the shorter side.
void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Splits 0xRRGGBB into channels from 0 to 1: 0xBBA3FF gives 187, 163 and 255, each divided by 255.
void set_hex(cairo_t* cr, unsigned rgb) {
  cairo_set_source_rgb(cr, ((rgb >> 16) & 255) / 255.0, ((rgb >> 8) & 255) / 255.0, (rgb & 255) / 255.0);
}

}  // namespace

GdkPixbuf* make_window_icon() {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 32, 32);
  cairo_t* cr = cairo_create(surface);
  set_hex(cr, 0x063F2B);
  rounded_rect(cr, 0, 0, 32, 32, 7);
  cairo_fill(cr);
  struct Bar {
    double x, top;
    unsigned colour;
  };
  // Round caps add half the line width at both ends, so the bar with top 6 is painted from 3.5 to
  // 27.5.
  const Bar bars[] = {{8, 15, 0x64D5CF}, {16, 6, 0xBBA3FF}, {24, 10, 0xF9F6AE}};
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_width(cr, 5);
  for (const Bar& bar : bars) {
    set_hex(cr, bar.colour);
    cairo_move_to(cr, bar.x, bar.top);
    cairo_line_to(cr, bar.x, 25);
    cairo_stroke(cr);
  }
  cairo_destroy(cr);
  // The pixels are copied, so the surface can be released.
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, 32, 32);
  cairo_surface_destroy(surface);
  return pixbuf;
}

}  // namespace qv::shell
