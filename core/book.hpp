#pragma once
// Market data records of the depth book and the order book that consumes them.

#include <boost/describe/class.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnex {

enum class BookSide : std::uint8_t { Bid = 0, Ask = 1 };
enum class DepthOperation : std::uint8_t { Insert = 0, Update = 1, Delete = 2 };

const char* to_string(BookSide side);
const char* to_string(DepthOperation op);

// One change to one row of one side of the depth book.
struct DepthUpdate {
    std::int32_t position = 0;  // the row's key within its side; only compared for equality
    DepthOperation operation = DepthOperation::Insert;
    BookSide side = BookSide::Bid;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;  // empty when the relay gave none

    friend bool operator==(const DepthUpdate&, const DepthUpdate&) = default;
};
BOOST_DESCRIBE_STRUCT(DepthUpdate, (), (position, operation, side, price, size, exchange))

// Descriptive data about the subscribed instrument.
struct ContractInfo {
    std::string long_name;
    std::string industry;
    std::string category;

    friend bool operator==(const ContractInfo&, const ContractInfo&) = default;
};
BOOST_DESCRIBE_STRUCT(ContractInfo, (), (long_name, industry, category))

// One row of the displayed ladder: every book row of one side at one price.
struct AggregatedLevel {
    double price = 0.0;
    std::int64_t total_size = 0;
    // (exchange, size), one pair per book row, largest size first; an exchange may repeat.
    std::vector<std::pair<std::string, std::int64_t>> exchanges;

    friend bool operator==(const AggregatedLevel&, const AggregatedLevel&) = default;
};
// {"price":number,"total_size":integer,"exchanges":[[exchange,size],...]}
BOOST_DESCRIBE_STRUCT(AggregatedLevel, (), (price, total_size, exchanges))

std::string to_json(const AggregatedLevel& level);

struct BookEntry {
    std::string exchange;
    double price = 0.0;
    std::int64_t size = 0;  // never 0 in a stored entry; negative sizes are stored as given

    friend bool operator==(const BookEntry&, const BookEntry&) = default;
};

// Rows of one side keyed by their relay position. Unordered: nothing depends on
// its iteration order beyond the two choices aggregate() documents.
using BookTable = boost::unordered_flat_map<std::int32_t, BookEntry>;

enum class PriceOrder : std::uint8_t {
    Descending,  // bid side: highest price first
    Ascending,   // ask side: lowest price first
};

// Groups prices at four decimals: price * 10000 rounded half away from zero,
// saturated to the int64 range. Computed in binary floating point, so 12.34565
// (product 123456.49999999999) gives 123456 and 10.00005 gives 100001.
std::int64_t price_key(double price);

// The Level II book of one symbol exactly as the relay reports it: one entry
// per row position and side. No internal locking; the owner serialises access.
class L2Book {
  public:
    explicit L2Book(std::string symbol = {});

    // Insert and Update store the row (replacing all fields of an existing one);
    // Delete, or any operation with size 0, removes it. Always counts the update.
    void apply(DepthUpdate update);

    std::optional<double> best_bid() const;  // over every bid entry, not only the displayed ones
    std::optional<double> best_ask() const;

    // Rows of one side grouped by price key into levels, best first, cut to
    // `depth` levels. A level carries the price of the first row visited for its
    // key; pairs of equal size keep visiting order. Both orders follow the
    // table's iteration order, which is fixed for a given table state.
    static std::vector<AggregatedLevel> aggregate(const BookTable& side, std::size_t depth,
                                                  PriceOrder order);

    const std::string& symbol() const { return symbol_; }
    const BookTable& bids() const { return bids_; }
    const BookTable& asks() const { return asks_; }
    std::uint64_t update_count() const { return update_count_; }

  private:
    std::string symbol_;
    BookTable bids_;
    BookTable asks_;
    std::uint64_t update_count_ = 0;
};

}  // namespace varnex
