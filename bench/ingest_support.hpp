#pragma once
// Pieces shared by the ingest benchmarks: this process's CPU time, the bare
// consumer of ingest/depth_flood (every record applied to a book, no lock) and
// the figures of a flood.

#include "core/async/channel.hpp"
#include "core/book.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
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

// The figures of a flood of `total` messages over all iterations, taking `wall`
// seconds and `cpu` seconds of this process: messages per second and CPU per
// message.
inline void report_flood(benchmark::State& state, double total, double wall, double cpu) {
    state.counters["msgs_per_s"] = total / wall;
    state.counters["cpu_ns_per_msg"] = cpu / total * 1e9;
    state.SetItemsProcessed(static_cast<std::int64_t>(total));
}

}  // namespace varnex::bench
