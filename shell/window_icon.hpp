#pragma once
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace qv::shell {
// The window's 32 x 32 icon: a dark green rounded square with three bars (turquoise, lavender,
// pale yellow). The caller owns the result; null when it cannot be drawn.
GdkPixbuf* make_window_icon();
}  // namespace qv::shell
