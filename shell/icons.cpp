// The application icon, drawn in code: a dark tile holding a small price
// ladder, asks (red) above bids (green), each rung as long as its size. The
// program draws it at run time for its windows; the build writes the installed
// theme icons from this same drawing.

#include "shell/icons.hpp"

#include <gdk/gdk.h>

#include <array>

namespace varnex {

namespace {

void rounded_rectangle(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -G_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, G_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, G_PI / 2, G_PI);
    cairo_arc(cr, x + r, y + r, r, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
}

}  // namespace

cairo_surface_t* paint_app_icon(int size) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    const double s = size;

    // Tile: the toolbar colour with a thin border.
    rounded_rectangle(cr, s * 0.03, s * 0.03, s * 0.94, s * 0.94, s * 0.16);
    cairo_set_source_rgb(cr, 0x1c / 255.0, 0x1c / 255.0, 0x1c / 255.0);
    cairo_fill_preserve(cr);
    cairo_set_line_width(cr, s * 0.03);
    cairo_set_source_rgb(cr, 0x3a / 255.0, 0x3a / 255.0, 0x3a / 255.0);
    cairo_stroke(cr);

    // Rungs: relative lengths, top (highest ask) to bottom (lowest bid).
    constexpr std::array<double, 6> lengths{0.45, 0.70, 0.95, 1.0, 0.65, 0.40};
    const double left = s * 0.18;
    const double width = s * 0.64;
    const double top = s * 0.17;
    const double pitch = s * 0.66 / lengths.size();
    const double rung = pitch * 0.62;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const bool ask = i < lengths.size() / 2;
        if (ask) {
            cairo_set_source_rgb(cr, 0xdc / 255.0, 0x32 / 255.0, 0x32 / 255.0);
        } else {
            cairo_set_source_rgb(cr, 0x00 / 255.0, 0xc8 / 255.0, 0x50 / 255.0);
        }
        const double w = width * lengths[i];
        // Asks hang from the right rail, bids from the left, as in the ladder.
        const double x = ask ? left + width - w : left;
        rounded_rectangle(cr, x, top + pitch * static_cast<double>(i), w, rung, rung * 0.3);
        cairo_fill(cr);
    }
    // The spread line between the two halves.
    cairo_set_source_rgb(cr, 0xec / 255.0, 0xec / 255.0, 0xec / 255.0);
    cairo_rectangle(cr, left, top + pitch * 3 - (pitch - rung) / 2 - s * 0.012, width, s * 0.024);
    cairo_fill(cr);

    cairo_destroy(cr);
    cairo_surface_flush(surface);
    return surface;
}

GdkPixbuf* draw_app_icon(int size) {
    cairo_surface_t* surface = paint_app_icon(size);
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
    cairo_surface_destroy(surface);
    return pixbuf;
}

}  // namespace varnex
