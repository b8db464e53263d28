#pragma once
// Pieces shared by the ingest benchmarks: this process's CPU time, and the bare
// consumer of ingest/depth_flood (every record applied to a book, no lock).

#include "core/async/channel.hpp"
#include "core/book.hpp"

#include <sys/resource.h>

#include <cstddef>
#include <utility>

namespace varnex::bench {

inline double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

inline asio::awaitable<void> apply_all(Receiver<DepthUpdate>& rx, L2Book& book, std::size_t count) {
    std::size_t taken = 0;
    while (taken < count) {
        auto update = rx.try_recv();
        if (!update) {
            update = co_await rx.recv();
            if (!update) {
                co_return;
            }
        }
        book.apply(std::move(*update));
        ++taken;
    }
}

}  // namespace varnex::bench
