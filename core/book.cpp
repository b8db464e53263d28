#include "core/book.hpp"

#include "core/json_record.hpp"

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

std::string to_json(const AggregatedLevel& level) {
    return json_text(level);
}

std::int64_t price_key(double price) {
    // 2^63 is exactly representable; every double at or above it is out of range.
    constexpr double two_pow_63 = 9223372036854775808.0;
    const double scaled = price * 10000.0;
    if (std::isnan(scaled)) {
        return 0;
    }
    if (scaled >= two_pow_63) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (scaled <= -two_pow_63) {
        return std::numeric_limits<std::int64_t>::min();
    }
    // Truncate, then round the half away from zero. Below 2^52 the subtraction is
    // exact; above it every double is already an integer and the fraction is 0.
    auto key = static_cast<std::int64_t>(scaled);
    const double fraction = scaled - static_cast<double>(key);
    if (fraction >= 0.5) {
        ++key;
    } else if (fraction <= -0.5) {
        --key;
    }
    return key;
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

// A level rarely holds more than a handful of rows: insertion sort keeps them
// stable without the temporary buffer std::stable_sort allocates.
template <class It, class Less>
void stable_sort_small(It first, It last, Less less) {
    if (last - first > 32) {
        std::stable_sort(first, last, less);
        return;
    }
    for (It i = first + (first != last ? 1 : 0); i < last; ++i) {
        auto value = *i;
        It j = i;
        for (; j != first && less(value, *(j - 1)); --j) {
            *j = *(j - 1);
        }
        *j = value;
    }
}

}  // namespace

std::optional<double> L2Book::best_bid() const {
    return best_price(bids_, [](double a, double b) { return a > b; });
}

std::optional<double> L2Book::best_ask() const {
    return best_price(asks_, [](double a, double b) { return a < b; });
}

namespace {

// Aggregation in four passes over per-thread working storage: one accumulator
// per price key in first-visit order, a partial ranking of the levels, the
// kept levels' rows grouped contiguously, then the levels as shown. Only the
// levels that survive the cut get their exchange lists built, so a deep book
// costs one hash lookup per row plus a partial sort of its levels.
class Aggregation {
  public:
    // The storage of the calling thread, emptied: aggregation runs ten times a
    // second per side and never suspends, so its buffers are reused, not
    // reallocated each time.
    static Aggregation& for_this_thread() {
        thread_local Aggregation scratch;
        scratch.levels_.clear();
        scratch.visited_.clear();
        scratch.by_key_.clear();
        return scratch;
    }

    void accumulate(const BookTable& side) {
        by_key_.reserve(side.size());
        for (const auto& [position, entry] : side) {
            const auto [it, inserted] = by_key_.try_emplace(
                price_key(entry.price), static_cast<std::uint32_t>(levels_.size()));
            if (inserted) {
                levels_.push_back(Level{entry.price, 0, 0, cut});
            }
            Level& level = levels_[it->second];
            level.total_size += entry.size;
            ++level.rows;
            visited_.push_back(Row{&entry, it->second});
        }
    }

    // Ranks the best `depth` levels first; returns how many are kept.
    std::size_t rank(std::size_t depth, PriceOrder order) {
        ranked_.resize(levels_.size());
        for (std::uint32_t i = 0; i < ranked_.size(); ++i) {
            ranked_[i] = i;
        }
        const auto better = [this, order](std::uint32_t a, std::uint32_t b) {
            return order == PriceOrder::Descending ? levels_[a].price > levels_[b].price
                                                   : levels_[a].price < levels_[b].price;
        };
        const std::size_t kept = std::min(depth, ranked_.size());
        std::partial_sort(ranked_.begin(), ranked_.begin() + static_cast<std::ptrdiff_t>(kept),
                          ranked_.end(), better);
        return kept;
    }

    // Groups the kept levels' rows contiguously, in visiting order (a counting sort).
    void group(std::size_t kept) {
        std::uint32_t offset = 0;
        for (std::size_t slot = 0; slot < kept; ++slot) {
            Level& level = levels_[ranked_[slot]];
            level.first = offset;
            offset += level.rows;
        }
        grouped_.resize(offset);
        fill_.assign(levels_.size(), 0);
        for (const Row& row : visited_) {
            const Level& level = levels_[row.level];
            if (level.first != cut) {
                grouped_[level.first + fill_[row.level]++] = row.entry;
            }
        }
    }

    // The kept levels, best first, each with its rows by size, larger first.
    std::vector<AggregatedLevel> levels(std::size_t kept) {
        const auto larger = [](const BookEntry* a, const BookEntry* b) {
            return a->size > b->size;
        };
        std::vector<AggregatedLevel> result(kept);
        for (std::size_t slot = 0; slot < kept; ++slot) {
            const Level& level = levels_[ranked_[slot]];
            const auto first = grouped_.begin() + level.first;
            const auto last = first + level.rows;
            stable_sort_small(first, last, larger);  // equal sizes keep visiting order

            AggregatedLevel& out = result[slot];
            out.price = level.price;
            out.total_size = level.total_size;
            out.exchanges.reserve(level.rows);
            for (auto it = first; it != last; ++it) {
                out.exchanges.emplace_back((*it)->exchange, (*it)->size);
            }
        }
        return result;
    }

  private:
    static constexpr std::uint32_t cut = std::numeric_limits<std::uint32_t>::max();

    struct Level {
        double price;
        std::int64_t total_size;
        std::uint32_t rows;
        std::uint32_t first;  // offset of the level's rows in `grouped_`, for kept levels
    };
    struct Row {
        const BookEntry* entry;
        std::uint32_t level;
    };

    std::vector<Level> levels_;
    std::vector<Row> visited_;
    std::vector<std::uint32_t> ranked_;
    std::vector<const BookEntry*> grouped_;
    std::vector<std::uint32_t> fill_;
    boost::unordered_flat_map<std::int64_t, std::uint32_t> by_key_;
};

}  // namespace

std::vector<AggregatedLevel> L2Book::aggregate(const BookTable& side, std::size_t depth,
                                               PriceOrder order) {
    if (depth == 0 || side.empty()) {
        return {};
    }
    Aggregation& pass = Aggregation::for_this_thread();
    pass.accumulate(side);
    const std::size_t kept = pass.rank(depth, order);
    pass.group(kept);
    return pass.levels(kept);
}

}  // namespace varnex
