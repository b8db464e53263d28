/*
 * Simulates the order book of one symbol as two sides of fixed rows, where a size of 0 marks a row
 * as empty. step() yields one depth change, with a trade in some steps; prices gather around
 * touch_cents_, which walk() moves now and then. Two caches save searching: the best price of a
 * side, dropped through changed(), and the flag that a side may hold stale rows. Randomness comes
 * from rng_ alone, so adding or reordering a draw changes what follows for a given seed.
 */
#include "tools/relay-sim/market.hpp"

#include <algorithm>
#include <cmath>

namespace varnex::sim {

namespace {

// The walk turns back here, so the touch stays at a dollar or more once it has moved.
constexpr std::int64_t lowest_touch_cents = 100;
constexpr double fill_target = 0.75;

}  // namespace

// At least one row per side, so that row 0 exists and a random row can be drawn.
Market::Market(std::string_view symbol, std::uint64_t seed, int rows)
    : rng_(seed),
      bids_(static_cast<std::size_t>(std::max(rows, 1))),
      asks_(static_cast<std::size_t>(std::max(rows, 1))) {
    const SymbolProfile profile = symbol_profile(symbol);
    touch_cents_ = profile.base_price_cents;
    // How far behind the touch new quotes may lie: half the rows, within 4 to 50 cents. Ten rows
    // give 5, 200 rows give 50.
    span_cents_ = std::clamp<std::int64_t>(this->rows() / 2, 4, 50);

    // Bids are filled first; each ask is then priced above the best bid by fresh_price().
    for (const BookSide side : {BookSide::Bid, BookSide::Ask}) {
        Side& rows_of_side = side_rows(side);
        for (Row& row : rows_of_side) {
            if (chance(fill_target)) {
                // Braces evaluate their values from left to right, which fixes the order of the
                // random draws.
                row = Row{fresh_price(side), quote_size(),
                          static_cast<std::uint8_t>(below(exchange_codes.size()))};
                ++occupied(side);
                changed(side);
            }
        }
        // Chance can leave a side empty, above all with few rows; one quote is then placed so that
        // both sides start with a best price.
        if (!best(side)) {
            rows_of_side[0] = Row{fresh_price(side), quote_size(),
                                  static_cast<std::uint8_t>(below(exchange_codes.size()))};
            ++occupied(side);
            changed(side);
        }
    }

    // The session did not start with this connection: report some earlier volume.
    volume_ = 100.0 * static_cast<double>(200 + below(30'000));
    // Within 1% of the base price either way. The notional is derived from it, so that totals()
    // starts at this average.
    const double vwap = static_cast<double>(profile.base_price_cents) / 100.0 *
                        (1.0 + (static_cast<double>(below(2001)) - 1000.0) / 100'000.0);
    notional_ = vwap * volume_;
}

// Multiply-shift on 32 random bits: a cheap uniform pick whose bias is far below
// anything a synthetic market could show (n is at most a few thousand).
std::uint64_t Market::below(std::uint64_t n) {
    // The result is below n: a draw in the middle of the range with n = 100 gives 50. n must fit
    // in 32 bits or the product could overflow.
    return ((rng_() >> 32) * n) >> 32;
}

bool Market::chance(double p) {
    // The top 53 bits fill a double exactly, giving a value from 0 up to but not including 1.
    return static_cast<double>(rng_() >> 11) * 0x1.0p-53 < p;
}

std::int64_t Market::quote_size() {
    // 65% are 100 to 1,000 shares, 20% 1,100 to 5,000, 10% odd lots and 5% 5,100 to 20,000. It
    // must never return 0, which would mark the row as empty.
    const auto r = below(100);
    if (r < 65) {
        return 100 * static_cast<std::int64_t>(1 + below(10));
    }
    if (r < 85) {
        return 100 * static_cast<std::int64_t>(11 + below(40));
    }
    if (r < 95) {
        return static_cast<std::int64_t>(1 + below(99));  // odd lot
    }
    return 100 * static_cast<std::int64_t>(51 + below(150));
}

std::int64_t Market::trade_size() {
    // 45% odd lots, 45% 100 to 500 shares, 10% 600 to 2,500. step() cuts this down to the size of
    // the quote it hits.
    const auto r = below(100);
    if (r < 45) {
        return static_cast<std::int64_t>(1 + below(99));
    }
    if (r < 90) {
        return 100 * static_cast<std::int64_t>(1 + below(5));
    }
    return 100 * static_cast<std::int64_t>(6 + below(20));
}

void Market::walk() {
    if (!chance(0.06)) {
        return;
    }
    touch_cents_ += chance(0.5) ? 1 : -1;
    if (touch_cents_ < lowest_touch_cents) {
        touch_cents_ = lowest_touch_cents + 1;
    }
    // A move either way can leave quotes on the wrong side of the touch or too far behind it, so
    // both sides need a new search.
    maybe_stale_ = {true, true};
}

void Market::changed(BookSide side) {
    best_known_[static_cast<std::size_t>(side)] = false;
}

bool Market::is_stale(BookSide side, std::int64_t price_cents) const {
    // With the touch at 1000 and a span of 5, bids from 990 to 1000 and asks from 1001 to 1011 are
    // in place.
    const std::int64_t far = 2 * span_cents_;
    return side == BookSide::Bid
               ? price_cents > touch_cents_ || price_cents < touch_cents_ - far
               : price_cents <= touch_cents_ || price_cents > touch_cents_ + 1 + far;
}

std::optional<std::int64_t> Market::best(BookSide side) const {
    const auto index = static_cast<std::size_t>(side);
    // The flag is separate because "no quotes" is itself an answer worth caching.
    if (best_known_[index]) {
        return best_[index];
    }
    std::optional<std::int64_t> result;
    for (const Row& row : side_rows(side)) {
        if (row.size == 0) {
            continue;
        }
        if (!result ||
            (side == BookSide::Bid ? row.price_cents > *result : row.price_cents < *result)) {
            result = row.price_cents;
        }
    }
    best_[index] = result;
    best_known_[index] = true;
    return result;
}

// Like best(), but gives the row. The comparison is strict, so among equal prices the lowest
// position wins.
std::optional<int> Market::touch_row(BookSide side) const {
    const Side& rows_of_side = side_rows(side);
    std::optional<int> result;
    for (std::size_t i = 0; i < rows_of_side.size(); ++i) {
        const Row& row = rows_of_side[i];
        if (row.size == 0) {
            continue;
        }
        const auto best_price =
            result ? rows_of_side[static_cast<std::size_t>(*result)].price_cents : std::int64_t{0};
        if (!result ||
            (side == BookSide::Bid ? row.price_cents > best_price : row.price_cents < best_price)) {
            result = static_cast<int>(i);
        }
    }
    return result;
}

// A price for a new or moved quote: a few cents behind the walk's touch, and never
// at or through the other side's best, so the book never crosses.
std::int64_t Market::fresh_price(BookSide side) {
    // Geometric depth behind the touch: each further cent with probability 3/4,
    // two random bits per cent.
    std::int64_t behind = 0;
    // For example, low bits 00 01 11 are read from the right: two nonzero pairs, then a zero pair,
    // so the price lies 2 cents behind.
    for (auto bits = rng_(); behind < span_cents_ && (bits & 3) != 0; bits >>= 2) {
        ++behind;
    }
    if (side == BookSide::Bid) {
        std::int64_t cap = touch_cents_;
        if (const auto ask = best(BookSide::Ask)) {
            // The other side may not have followed the walk yet: with the touch at 1000 and an old
            // ask at 998, the bid is capped at 997.
            cap = std::min(cap, *ask - 1);
        }
        const auto price = std::max<std::int64_t>(1, cap - behind);
        // A price held off by the other side's best may be stale from the start, so the flag is
        // raised here as well.
        if (is_stale(side, price)) {
            maybe_stale_[0] = true;
        }
        return price;
    }
    std::int64_t floor = touch_cents_ + 1;
    if (const auto bid = best(BookSide::Bid)) {
        floor = std::max(floor, *bid + 1);
    }
    const auto price = floor + behind;
    if (is_stale(side, price)) {
        maybe_stale_[1] = true;
    }
    return price;
}

// A quote the walk has left behind: on the wrong side of the touch, or far behind it.
// Only a move of the touch or a price placed off it makes rows stale, so a side
// found clean is not searched again until one of those happens.
std::optional<int> Market::stale_row(BookSide side) {
    auto& maybe = maybe_stale_[static_cast<std::size_t>(side)];
    if (!maybe) {
        return std::nullopt;
    }
    Side& rows_of_side = side_rows(side);
    const auto n = rows_of_side.size();
    // A random start keeps low positions from being cleared first each time.
    const auto start = below(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = (start + k) % n;
        const Row& row = rows_of_side[i];
        if (row.size != 0 && is_stale(side, row.price_cents)) {
            return static_cast<int>(i);
        }
    }
    // Only a full search without a find may clear the flag; after a find, other stale rows may
    // remain.
    maybe = false;
    return std::nullopt;
}

std::optional<int> Market::random_row(BookSide side, bool live) {
    const Side& rows_of_side = side_rows(side);
    const std::uint64_t n = rows_of_side.size();
    const std::uint64_t matches = live ? occupied(side) : n - occupied(side);
    if (matches == 0) {
        return std::nullopt;
    }
    // Near the fill target a few blind draws find a match; when matches are rare,
    // count them out instead.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const auto i = below(n);
        if ((rows_of_side[i].size != 0) == live) {
            return static_cast<int>(i);
        }
    }
    // Takes the match numbered pick, from 0. The countdown runs only on matching rows, because &&
    // stops at the others.
    auto pick = below(matches);
    for (std::size_t i = 0; i < n; ++i) {
        if ((rows_of_side[i].size != 0) == live && pick-- == 0) {
            return static_cast<int>(i);
        }
    }
    return std::nullopt;
}

DepthUpdate Market::emit(BookSide side, int position, DepthOperation op) {
    // Reads the row as it is now, so inserts and updates must be stored first. An emptied row
    // keeps its price and exchange, which a delete still reports.
    const Row& row = side_rows(side)[static_cast<std::size_t>(position)];
    DepthUpdate update;
    update.position = position;
    update.operation = op;
    update.side = side;
    update.price = static_cast<double>(row.price_cents) / 100.0;
    update.size = op == DepthOperation::Delete ? 0 : row.size;
    update.exchange = exchange_codes[row.exchange];
    return update;
}

DepthUpdate Market::depth_step() {
    walk();
    const BookSide side = chance(0.5) ? BookSide::Bid : BookSide::Ask;
    Side& rows_of_side = side_rows(side);

    // When no stale row is found, the step goes on to an ordinary change below.
    if (chance(0.35)) {
        if (const auto stale = stale_row(side)) {
            Row& row = rows_of_side[static_cast<std::size_t>(*stale)];
            if (chance(0.5)) {
                row.price_cents = fresh_price(side);
                row.size = quote_size();
                changed(side);
                return emit(side, *stale, DepthOperation::Update);
            }
            DepthUpdate update = emit(side, *stale, DepthOperation::Delete);
            row.size = 0;
            --occupied(side);
            changed(side);
            return update;
        }
    }

    const auto total = static_cast<double>(rows_of_side.size());
    const auto live = static_cast<double>(occupied(side));
    // Steers the side back to the target. With 100 rows, 75 live gives weights 0.3 insert, 0.3
    // delete and 0.4 update; 50 live gives 0.5, 0.1 and 0.4.
    const double shortfall = fill_target - live / total;
    const double insert_weight = live < total ? std::clamp(0.3 + 0.8 * shortfall, 0.02, 0.9) : 0.0;
    const double delete_weight = live > 0 ? std::clamp(0.3 - 0.8 * shortfall, 0.02, 0.9) : 0.0;
    const double update_weight = live > 0 ? 0.4 : 0.0;
    // Scaled by the sum, since the weights need not add up to 1: a full side has no insert and 0.5
    // + 0.4.
    const double r = static_cast<double>(rng_() >> 11) * 0x1.0p-53 *
                     (insert_weight + delete_weight + update_weight);

    if (r < insert_weight) {
        // There is an empty row to find: the insert weight is 0 on a full side, and r is never
        // negative.
        const int position = *random_row(side, false);
        rows_of_side[static_cast<std::size_t>(position)] =
            Row{fresh_price(side), quote_size(),
                static_cast<std::uint8_t>(below(exchange_codes.size()))};
        ++occupied(side);
        changed(side);
        return emit(side, position, DepthOperation::Insert);
    }
    const int position = *random_row(side, true);
    Row& row = rows_of_side[static_cast<std::size_t>(position)];
    if (r < insert_weight + delete_weight) {
        DepthUpdate update = emit(side, position, DepthOperation::Delete);
        row.size = 0;
        --occupied(side);
        changed(side);
        return update;
    }
    // A change of size alone leaves the best price valid, so only the other branch calls
    // changed().
    if (chance(0.7)) {
        row.size = quote_size();
    } else {
        row.price_cents = fresh_price(side);
        changed(side);
    }
    return emit(side, position, DepthOperation::Update);
}

MarketStep Market::step() {
    if (!chance(trade_probability_)) {
        return MarketStep{std::nullopt, depth_step()};
    }
    const BookSide hit = chance(0.5) ? BookSide::Ask : BookSide::Bid;  // a buyer lifts the ask
    Trade trade;
    trade.size = trade_size();
    std::optional<DepthUpdate> consumed;
    if (const auto position = touch_row(hit)) {
        Row& row = side_rows(hit)[static_cast<std::size_t>(*position)];
        trade.price_cents = row.price_cents;
        // A trade takes from one row at most: 400 shares against a quote of 300 trade 300 and
        // delete the row; against 500 they leave 100.
        trade.size = std::min(trade.size, row.size);
        trade.exchange = chance(0.75) ? exchange_codes[row.exchange]
                                      : exchange_codes[below(exchange_codes.size())];
        row.size -= trade.size;
        if (row.size == 0) {
            --occupied(hit);
            changed(hit);
        }
        consumed =
            emit(hit, *position, row.size > 0 ? DepthOperation::Update : DepthOperation::Delete);
    } else {
        // Nothing is quoted on that side, so the trade prints where the walk puts its touch.
        trade.price_cents = hit == BookSide::Ask ? touch_cents_ + 1 : touch_cents_;
        trade.exchange = exchange_codes[below(exchange_codes.size())];
    }
    volume_ += static_cast<double>(trade.size);
    notional_ += static_cast<double>(trade.price_cents) / 100.0 * static_cast<double>(trade.size);
    // A trade that used up no quote gets an ordinary depth change, so a step always carries one.
    return MarketStep{trade, consumed ? std::move(*consumed) : depth_step()};
}

std::vector<DepthUpdate> Market::rows_of(BookSide side) const {
    std::vector<DepthUpdate> result;
    const Side& rows_of_side = side_rows(side);
    for (std::size_t i = 0; i < rows_of_side.size(); ++i) {
        const Row& row = rows_of_side[i];
        if (row.size == 0) {
            continue;
        }
        DepthUpdate update;
        // The row index is kept, gaps included, because later depth updates address rows by the
        // same position.
        update.position = static_cast<std::int32_t>(i);
        update.operation = DepthOperation::Insert;
        update.side = side;
        update.price = static_cast<double>(row.price_cents) / 100.0;
        update.size = row.size;
        update.exchange = exchange_codes[row.exchange];
        result.push_back(std::move(update));
    }
    return result;
}

VolumeTotals Market::totals() const {
    return VolumeTotals{volume_, volume_ > 0 ? notional_ / volume_ : 0.0};
}

double Market::mid() const {
    const auto bid = best(BookSide::Bid);
    const auto ask = best(BookSide::Ask);
    if (bid && ask) {
        return static_cast<double>(*bid + *ask) / 200.0;
    }
    // With a side empty, the middle between the touch and the cent above it: 10.005 for a touch of
    // 1000.
    return (static_cast<double>(touch_cents_) + 0.5) / 100.0;
}

}  // namespace varnex::sim
