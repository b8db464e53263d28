// varnex-write-icon SIZE FILE: writes the application icon, as the window
// draws it, to FILE as a SIZE x SIZE PNG. Run by the build for the icon theme.

#include "shell/icons.hpp"

#include <cairo.h>

#include <charconv>
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: varnex-write-icon SIZE FILE\n");
        return 2;
    }
    const std::string_view text = argv[1];
    int size = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
    if (ec != std::errc() || end != text.data() + text.size() || size < 16 || size > 1024) {
        std::fprintf(stderr, "varnex-write-icon: SIZE must be 16 to 1024 pixels, not %s\n",
                     argv[1]);
        return 2;
    }
    cairo_surface_t* surface = varnex::paint_app_icon(size);
    const cairo_status_t status = cairo_surface_write_to_png(surface, argv[2]);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "varnex-write-icon: cannot write %s: %s\n", argv[2],
                     cairo_status_to_string(status));
        return 1;
    }
    return 0;
}
