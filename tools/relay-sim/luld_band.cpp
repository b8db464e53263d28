/*
 * Computes a price band around a reference and decides when that reference moves. The first price
 * becomes the reference ("A"), a price about 1% or more away replaces it ("B"), and otherwise the
 * old band is repeated ("C"): after 10.00, 10.05 keeps the band 9.50 to 10.50 and 10.20 moves it.
 */
#include "tools/relay-sim/market.hpp"

#include <algorithm>
#include <cmath>

namespace varnex::sim {

LuldBand luld_band(double reference) {
    double width = 0.0;
    if (reference >= 3.0) {
        width = 0.05 * reference;
    } else if (reference >= 0.75) {
        width = 0.20 * reference;
    } else {
        width = std::min(0.15, 0.75 * reference);
    }
    const auto to_cents = [](double dollars) { return std::round(dollars * 100.0); };
    const double up = to_cents(reference + width);
    // Low prices would round to a limit of zero: for 0.01 the cents are 2 and 0, and the lower
    // limit is raised to 1.
    const double down = std::max(1.0, std::min(to_cents(reference - width), up - 1.0));
    return LuldBand{up / 100.0, down / 100.0};
}

LuldReference::Publication LuldReference::next(double price) {
    const char* indicator = "C";
    if (!reference_) {
        reference_ = price;
        indicator = "A";
    } else if (std::abs(price - *reference_) >= 0.01 * *reference_) {
        reference_ = price;
        indicator = "B";
    }
    return Publication{luld_band(*reference_), indicator};
}

}  // namespace varnex::sim
