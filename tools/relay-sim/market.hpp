#pragma once
// The synthetic market behind the relay simulator: one instrument's quote rows,
// trades and running volume, driven by a seeded random walk. Everything here is
// deterministic in (seed, symbol, rows): the server paces it by the clock, but
// the sequence of changes never depends on timing.

#include "core/book.hpp"

#include <boost/random/mersenne_twister.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::sim {

// Exchange codes that quote rows and print trades.
inline constexpr std::array<std::string_view, 7> exchange_codes{"ARCA", "NSDQ", "BATS", "EDGX",
                                                                "IEX",  "MEMX", "NYSE"};

// What a symbol looks like, derived from its text alone (not from the seed), so
// that every connection and both endpoints agree on it.
struct SymbolProfile {
    std::string long_name;
    std::string industry;
    std::string category;
    std::int64_t base_price_cents = 0;
};

SymbolProfile symbol_profile(std::string_view symbol);

// The seed of one connection's market: the run's seed mixed with the symbol.
std::uint64_t connection_seed(std::uint64_t run_seed, std::string_view symbol);

struct Trade {
    std::int64_t price_cents = 0;
    std::int64_t size = 0;
    std::string_view exchange;  // one of exchange_codes
};

struct VolumeTotals {
    double total_volume = 0.0;
    double vwap = 0.0;
};

// One step of the feed: a depth change, preceded by a trade when one printed.
// The depth change of a trading step takes the traded size off the touch row.
struct MarketStep {
    std::optional<Trade> trade;
    DepthUpdate depth;
};

// Chance that a feed step prints a trade, unless the market is told otherwise.
inline constexpr double default_trade_probability = 0.12;

class Market {
  public:
    // rows: row positions per side (0 .. rows-1), at least 1.
    Market(std::string_view symbol, std::uint64_t seed, int rows);

    // The occupied rows of one side as Insert records, in position order.
    std::vector<DepthUpdate> rows_of(BookSide side) const;

    // One feed step; with some probability a trade at the touch comes first.
    MarketStep step();

    // Chance in [0, 1] that a step trades (default_trade_probability unless set).
    void set_trade_probability(double p) { trade_probability_ = std::clamp(p, 0.0, 1.0); }

    // One depth change with no trade (the flood mode's stream).
    DepthUpdate depth_step();

    // Volume and VWAP so far, including the volume before the connection began.
    VolumeTotals totals() const;

    // Midpoint of the best bid and ask in dollars, or the walk's touch when a side is empty.
    double mid() const;

    int rows() const { return static_cast<int>(bids_.size()); }

  private:
    struct Row {
        std::int64_t price_cents = 0;
        std::int64_t size = 0;  // 0 = empty position
        std::uint8_t exchange = 0;
    };
    using Side = std::vector<Row>;

    Side& side_rows(BookSide side) { return side == BookSide::Bid ? bids_ : asks_; }
    const Side& side_rows(BookSide side) const { return side == BookSide::Bid ? bids_ : asks_; }

    std::uint64_t below(std::uint64_t n);  // uniform in [0, n)
    bool chance(double p);
    std::int64_t quote_size();
    std::int64_t trade_size();

    void walk();
    std::optional<std::int64_t> best(BookSide side) const;
    std::optional<int> touch_row(BookSide side) const;
    std::int64_t fresh_price(BookSide side);
    std::optional<int> stale_row(BookSide side);
    std::optional<int> random_row(BookSide side, bool live);
    std::size_t& occupied(BookSide side) { return occupied_[static_cast<std::size_t>(side)]; }
    void changed(BookSide side);  // after any change of a row's presence or price
    bool is_stale(BookSide side, std::int64_t price_cents) const;
    DepthUpdate emit(BookSide side, int position, DepthOperation op);

    boost::random::mt19937_64 rng_;
    Side bids_;
    Side asks_;
    std::array<std::size_t, 2> occupied_{};                      // live rows per side
    mutable std::array<std::optional<std::int64_t>, 2> best_{};  // cached best() per side
    mutable std::array<bool, 2> best_known_{};
    std::array<bool, 2> maybe_stale_{true, true};  // false: searched and found none since
    std::int64_t touch_cents_ = 0;  // where the walk puts the best bid; asks start a cent above
    std::int64_t span_cents_ = 0;   // how deep fresh quotes go behind the touch
    double volume_ = 0.0;
    double notional_ = 0.0;
    double trade_probability_ = default_trade_probability;
};

// Limit Up / Limit Down band around a reference price, on the cent grid:
// 5% at $3.00 and above, 20% from $0.75, below that the lesser of $0.15 and 75%.
struct LuldBand {
    double limit_up = 0.0;
    double limit_down = 0.0;
};

LuldBand luld_band(double reference);

// Keeps a band's reference price: it moves to the current price only once that
// has drifted 1% or more away, as the real bands do. Indicators: "A" for the
// first band, "B" when the reference moved, "C" when the band is restated.
class LuldReference {
  public:
    struct Publication {
        LuldBand band;
        const char* indicator;
    };
    Publication next(double price);

  private:
    std::optional<double> reference_;
};

// Virtual time of the feed, in nanoseconds from the subscription: depth steps at
// `rate` per second, application pings, status reports and WebSocket ping frames
// at their own intervals. Merged in a fixed order so that the message sequence
// is the same on every run whatever the wall clock does.
enum class FeedEvent : std::uint8_t { Step, Ping, Status, PingFrame };

struct FeedIntervals {
    double rate = 50.0;                // steps per second
    double ping_seconds = 3.0;         // application {"type":"Ping"}
    double status_seconds = 60.0;      // {"type":"Status"}
    double ping_frame_seconds = 10.0;  // WebSocket ping frames
};

class FeedClock {
  public:
    explicit FeedClock(FeedIntervals intervals);

    struct Due {
        std::int64_t at_ns = 0;
        FeedEvent event = FeedEvent::Step;
    };
    Due peek() const;
    void pop();

  private:
    std::int64_t at(FeedEvent event) const;

    FeedIntervals intervals_;
    std::array<std::uint64_t, 4> counts_{};  // events of each kind already taken
};

}  // namespace varnex::sim
