#include "core/book.hpp"

#include "core/json_writer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace varnex {

const char* to_string(BookSide side) {
    return side == BookSide::Bid ? "Bid" : "Ask";
}

const char* to_string(DepthOperation op) {
    switch (op) {
        case DepthOperation::Insert:
            return "Insert";
        case DepthOperation::Update:
            return "Update";
        case DepthOperation::Delete:
            return "Delete";
    }
    return "Update";
}

void write_json(JsonWriter& w, const AggregatedLevel& level) {
    w.begin_object();
    w.key("price");
    w.value(level.price);
    w.key("total_size");
    w.value(level.total_size);
    w.key("exchanges");
    w.begin_array();
    for (const auto& [exchange, size] : level.exchanges) {
        w.begin_array();
        w.value(exchange);
        w.value(size);
        w.end_array();
    }
    w.end_array();
    w.end_object();
}

std::string to_json(const AggregatedLevel& level) {
    JsonWriter w;
    write_json(w, level);
    return w.take();
}

std::int64_t price_key(double price) {
    // 2^63 is exactly representable; every double at or above it is out of range.
    constexpr double two_pow_63 = 9223372036854775808.0;
    const double rounded = std::round(price * 10000.0);  // halves away from zero
    if (std::isnan(rounded)) {
        return 0;
    }
    if (rounded >= two_pow_63) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (rounded < -two_pow_63) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(rounded);
}

L2Book::L2Book(std::string symbol) : symbol_(std::move(symbol)) {}

void L2Book::apply(DepthUpdate update) {
    BookTable& side = update.side == BookSide::Bid ? bids_ : asks_;
    if (update.operation != DepthOperation::Delete && update.size != 0) {
        auto [it, inserted] = side.try_emplace(update.position);
        BookEntry& entry = it->second;
        entry.exchange = std::move(update.exchange);
        entry.price = update.price;
        entry.size = update.size;
    } else {
        side.erase(update.position);
    }
    ++update_count_;
}

namespace {

template <class Better>
std::optional<double> best_price(const BookTable& side, Better better) {
    std::optional<double> best;
    for (const auto& [position, entry] : side) {
        if (!best || better(entry.price, *best)) {
            best = entry.price;
        }
    }
    return best;
}

}  // namespace

std::optional<double> L2Book::best_bid() const {
    return best_price(bids_, [](double a, double b) { return a > b; });
}

std::optional<double> L2Book::best_ask() const {
    return best_price(asks_, [](double a, double b) { return a < b; });
}

std::vector<AggregatedLevel> L2Book::aggregate(const BookTable& side, std::size_t depth,
                                               PriceOrder order) {
    if (depth == 0 || side.empty()) {
        return {};
    }

    // First pass: one accumulator per price key, in first-visit order. Only the
    // levels that survive the cut get their exchange lists built, so a deep book
    // costs one hash lookup per row plus a partial sort of its levels.
    struct Level {
        double price;
        std::int64_t total_size;
        std::uint32_t rows;
        std::uint32_t slot;  // index in the result, or npos when cut
    };
    constexpr std::uint32_t npos = std::numeric_limits<std::uint32_t>::max();

    std::vector<Level> levels;
    std::vector<std::uint32_t> level_of_row;  // per visited row, its level
    levels.reserve(side.size());
    level_of_row.reserve(side.size());
    boost::unordered_flat_map<std::int64_t, std::uint32_t> by_key;
    by_key.reserve(side.size());

    for (const auto& [position, entry] : side) {
        const auto [it, inserted] =
            by_key.try_emplace(price_key(entry.price), static_cast<std::uint32_t>(levels.size()));
        if (inserted) {
            levels.push_back(Level{entry.price, 0, 0, npos});
        }
        Level& level = levels[it->second];
        level.total_size += entry.size;
        ++level.rows;
        level_of_row.push_back(it->second);
    }

    std::vector<std::uint32_t> ranked(levels.size());
    for (std::uint32_t i = 0; i < ranked.size(); ++i) {
        ranked[i] = i;
    }
    const auto better = [&](std::uint32_t a, std::uint32_t b) {
        return order == PriceOrder::Descending ? levels[a].price > levels[b].price
                                               : levels[a].price < levels[b].price;
    };
    const std::size_t kept = std::min(depth, ranked.size());
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept),
                      ranked.end(), better);

    std::vector<AggregatedLevel> result(kept);
    for (std::uint32_t slot = 0; slot < kept; ++slot) {
        const Level& level = levels[ranked[slot]];
        levels[ranked[slot]].slot = slot;
        result[slot].price = level.price;
        result[slot].total_size = level.total_size;
        result[slot].exchanges.reserve(level.rows);
    }

    std::size_t row = 0;
    for (const auto& [position, entry] : side) {
        const std::uint32_t slot = levels[level_of_row[row++]].slot;
        if (slot != npos) {
            result[slot].exchanges.emplace_back(entry.exchange, entry.size);
        }
    }
    for (auto& level : result) {
        std::stable_sort(level.exchanges.begin(), level.exchanges.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
    }
    return result;
}

}  // namespace varnex
