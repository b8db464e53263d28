#pragma once
// For the benchmarks that open a window: without a DISPLAY the binary runs
// itself again under xvfb-run.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace varnex::bench {

inline void ensure_display(int argc, char** argv, const char* name) {
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr && *display != '\0') {
        return;
    }
    if (std::getenv("VARNEX_BENCH_IN_XVFB") != nullptr) {
        std::fprintf(stderr, "%s: xvfb-run gave no DISPLAY\n", name);
        std::exit(1);
    }
    setenv("VARNEX_BENCH_IN_XVFB", "1", 1);
    // Keeps WebKit from starting an accessibility bus that would outlive the run.
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    std::vector<char*> args = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a"),
                               const_cast<char*>("-s"),
                               const_cast<char*>("-screen 0 1600x1000x24 -nolisten tcp")};
    for (int i = 0; i < argc; ++i) {
        args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    execvp("xvfb-run", args.data());
    std::fprintf(stderr, "%s: cannot run xvfb-run\n", name);
    std::exit(1);
}

}  // namespace varnex::bench
