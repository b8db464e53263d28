#pragma once
// What the end-to-end tests compare the page against: the book as the page
// shows it next to the book the simulator logged when its feed fell silent,
// and the web process of a running program.
#include "tests/support/proc_stat.hpp"
#include "tests/support/processes.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace varnex::e2e {

// The book as the page shows it, one side after the other: each level as
// "price:EXCHANGE=size,..." (rows sorted), levels in display order.
inline constexpr const char* shown_book_js = R"((() => {
  const side = (size, exchange, price) => {
    const levels = [];
    let level = null;
    for (const row of document.querySelectorAll('#book-body tr')) {
      const p = row.cells[price].textContent;
      if (p !== '') {
        level = {price: p, rows: []};
        levels.push(level);
      }
      const s = row.cells[size].textContent;
      if (s !== '' && level) {
        level.rows.push(row.cells[exchange].textContent + '=' + s);
      }
    }
    return levels.map(l => l.price + ':' + l.rows.sort().join(',')).join(' ');
  };
  return side(0, 1, 2) + ' | ' + side(6, 5, 4);
})())";

// The page's price text: two decimals from $1, four below.
inline std::string shown_price(double price) {
    return price >= 1 ? fmt::format("{:.2f}", price) : fmt::format("{:.4f}", price);
}

// The same form as shown_book_js, from the snapshot text the simulator logged.
inline std::string expected_book(const boost::json::object& snapshot) {
    std::string out;
    for (const char* name : {"bids", "asks"}) {
        std::map<std::int64_t, std::pair<double, std::vector<std::string>>> levels;
        for (const auto& row : snapshot.at(name).as_array()) {
            const double price = row.at("price").to_number<double>();
            auto& level = levels[std::llround(price * 10000)];
            level.first = price;
            const std::string exchange(row.at("exchange").as_string());
            level.second.push_back((exchange.empty() ? "L1" : exchange) + "=" +
                                   std::to_string(row.at("size").to_number<std::int64_t>()));
        }
        std::vector<std::string> shown;
        for (auto& [key, level] : levels) {
            std::sort(level.second.begin(), level.second.end());
            std::string text = shown_price(level.first) + ":";
            for (std::size_t i = 0; i < level.second.size(); ++i) {
                text += (i == 0 ? "" : ",") + level.second[i];
            }
            shown.push_back(std::move(text));
        }
        if (std::string(name) == "bids") {
            std::reverse(shown.begin(), shown.end());  // best (highest) bid first
        }
        for (std::size_t i = 0; i < shown.size(); ++i) {
            out += (i == 0 ? "" : " ") + shown[i];
        }
        if (std::string(name) == "bids") {
            out += " | ";
        }
    }
    return out;
}

// The expected book from the simulator's last "silent after N steps; book {...}"
// line in `log`; empty when there is none.
inline std::string silent_book_in(const std::string& log) {
    const auto lines = test::lines_of(log);
    const auto last = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) {
        return l.find("): silent after ") != std::string::npos;
    });
    if (last == lines.rend()) {
        return {};
    }
    const auto at = last->find("; book ");
    return expected_book(boost::json::parse(last->substr(at + 7)).as_object());
}

// The web process of a running program is found among its descendants.
using test::descendants_named;

}  // namespace varnex::e2e
