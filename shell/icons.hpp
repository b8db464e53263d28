#pragma once
// The application icon, drawn with cairo so no image file ships with the
// program. Every window uses it as its icon list; the build writes the same
// drawing out as the installed theme icons.

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace varnex {

// The icon as a `size` x `size` ARGB32 image surface; the caller destroys it.
cairo_surface_t* paint_app_icon(int size);

// The same drawing as a pixbuf (a new reference).
GdkPixbuf* draw_app_icon(int size);

}  // namespace varnex
