// Order book, metrics and display-frame costs.
#include "app/payloads.hpp"
#include "core/book.hpp"
#include "core/metrics.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace varnex {
namespace {

const char* const exchanges[] = {"ARCA", "NSDQ", "BATS", "EDGX", "IEX", "MEMX", "NYSE"};

// A realistic stream: mostly updates of existing rows, some inserts and deletes,
// prices on a cent grid around 10.00, rows spread over `rows` positions per side.
std::vector<DepthUpdate> make_updates(std::size_t count, std::int32_t rows, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::int32_t> pos(0, rows - 1);
    std::uniform_int_distribution<int> op(0, 9);
    std::uniform_int_distribution<int> tick(0, 200);
    std::uniform_int_distribution<std::int64_t> size(1, 50);
    std::uniform_int_distribution<int> ex(0, 6);
    std::vector<DepthUpdate> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const bool bid = (i & 1) == 0;
        const int o = op(rng);
        out.push_back(DepthUpdate{pos(rng),
                                  o == 0   ? DepthOperation::Delete
                                  : o == 1 ? DepthOperation::Insert
                                           : DepthOperation::Update,
                                  bid ? BookSide::Bid : BookSide::Ask,
                                  bid ? 10.0 - tick(rng) * 0.01 : 10.01 + tick(rng) * 0.01,
                                  size(rng) * 100, exchanges[ex(rng)]});
    }
    return out;
}

L2Book make_book(std::int32_t rows_per_side) {
    L2Book book("BENCH");
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::int64_t> size(1, 50);
    for (std::int32_t i = 0; i < rows_per_side; ++i) {
        // About seven rows share each price, as with several exchanges per level.
        const double offset = (i / 7) * 0.01;
        book.apply({i, DepthOperation::Insert, BookSide::Bid, 10.0 - offset, size(rng) * 100,
                    exchanges[i % 7]});
        book.apply({i, DepthOperation::Insert, BookSide::Ask, 10.01 + offset, size(rng) * 100,
                    exchanges[i % 7]});
    }
    return book;
}

void BM_apply(benchmark::State& state) {
    constexpr std::size_t batch = 4096;  // stays in cache, as the channel's buffer does
    const auto updates = make_updates(batch, static_cast<std::int32_t>(state.range(0)), 1);
    L2Book book = make_book(static_cast<std::int32_t>(state.range(0)));
    std::vector<DepthUpdate> received;
    for (auto _ : state) {
        // The copies stand in for the records the channel hands over; only the
        // applies, which move out of them, are timed.
        state.PauseTiming();
        received = updates;
        state.ResumeTiming();
        for (auto& u : received) {
            book.apply(std::move(u));
        }
    }
    benchmark::DoNotOptimize(book.update_count());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}
BENCHMARK(BM_apply)->Name("apply")->Arg(100)->Arg(5000);

// One display frame as the depth task builds it: aggregate both sides at depth
// 50, best prices, metrics update, payload JSON.
void BM_frame(benchmark::State& state) {
    const L2Book book = make_book(static_cast<std::int32_t>(state.range(0)));
    MetricsTracker metrics;
    std::size_t bytes = 0;
    for (auto _ : state) {
        DepthUpdatePayload p;
        p.bids = L2Book::aggregate(book.bids(), 50, PriceOrder::Descending);
        p.asks = L2Book::aggregate(book.asks(), 50, PriceOrder::Ascending);
        p.best_bid = book.best_bid();
        p.best_ask = book.best_ask();
        if (p.best_bid && p.best_ask) {
            p.spread = *p.best_ask - *p.best_bid;
        }
        p.update_count = book.update_count();
        const auto snap = metrics.update(p.bids, p.asks, p.best_bid);
        p.pressure = snap.pressure;
        p.pressure_z = snap.pressure_z;
        p.cumulative_delta = snap.cumulative_delta;
        p.upticks = snap.upticks;
        p.downticks = snap.downticks;
        const std::string json = to_json(p);
        bytes = json.size();
        benchmark::DoNotOptimize(json.data());
    }
    state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_frame)->Name("frame")->Arg(100)->Arg(5000)->Unit(benchmark::kMicrosecond);

// The payload JSON of one display frame alone, both sides at depth 50.
void BM_frame_json(benchmark::State& state) {
    const L2Book book = make_book(static_cast<std::int32_t>(state.range(0)));
    DepthUpdatePayload p;
    p.bids = L2Book::aggregate(book.bids(), 50, PriceOrder::Descending);
    p.asks = L2Book::aggregate(book.asks(), 50, PriceOrder::Ascending);
    p.best_bid = book.best_bid();
    p.best_ask = book.best_ask();
    p.spread = 0.01;
    p.update_count = book.update_count();
    p.pressure_z = 0.5;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string json = to_json(p);
        bytes = json.size();
        benchmark::DoNotOptimize(json.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_frame_json)->Name("frame_json")->Arg(100)->Arg(5000)->Unit(benchmark::kMicrosecond);

void BM_metrics_update(benchmark::State& state) {
    const L2Book book = make_book(500);
    const auto bids = L2Book::aggregate(book.bids(), 50, PriceOrder::Descending);
    const auto asks = L2Book::aggregate(book.asks(), 50, PriceOrder::Ascending);
    MetricsTracker metrics;
    double bid = 10.0;
    for (auto _ : state) {
        bid += 0.01;
        benchmark::DoNotOptimize(metrics.update(bids, asks, bid));
    }
}
BENCHMARK(BM_metrics_update)->Name("metrics_update");

}  // namespace
}  // namespace varnex

BENCHMARK_MAIN();
