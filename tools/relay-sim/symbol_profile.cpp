// What a symbol looks like and how its connections are seeded: both from the
// symbol's text alone.

#include "tools/relay-sim/market.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace varnex::sim {

namespace {

// 64-bit FNV-1a, relying on unsigned overflow to wrap. Unlike std::hash, it gives a symbol the
// same value on every platform, which keeps profiles and seeded runs repeatable.
std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : text) {
        // Without the cast, a byte above 0x7f in a signed char would extend its sign into the
        // upper 56 bits.
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    return h;
}

// Spreads a small difference in the input over all 64 bits, so similar symbols or neighbouring
// seeds give unrelated results.
std::uint64_t splitmix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

struct Sector {
    const char* industry;
    const char* category;
    const char* suffix;
};

constexpr std::array<Sector, 10> sectors{{
    {"Technology", "Semiconductors", "Semiconductor Corp"},
    {"Technology", "Software", "Software Inc"},
    {"Industrial", "Electrical Compon&Equip", "Technologies Corp"},
    {"Consumer, Cyclical", "Auto Manufacturers", "Motors Inc"},
    {"Financial", "Banks", "Bancorp"},
    {"Communications", "Internet", "Networks Inc"},
    {"Energy", "Oil&Gas", "Energy Corp"},
    {"Basic Materials", "Chemicals", "Materials Ltd"},
    {"Consumer, Non-cyclical", "Pharmaceuticals", "Therapeutics Inc"},
    {"Utilities", "Electric", "Power & Light Co"},
}};

}  // namespace

SymbolProfile symbol_profile(std::string_view symbol) {
    const std::uint64_t h = splitmix(fnv1a(symbol));
    const Sector& sector = sectors[h % sectors.size()];

    // "ABAT" reads as "Abat"; anything that is not a letter stays as it is.
    std::string stem(symbol);
    // Starts at 1 so the first character keeps its case; a letter is lowered only right after
    // another letter, so "BRK.B" becomes "Brk.B".
    for (std::size_t i = 1; i < stem.size(); ++i) {
        const auto c = static_cast<unsigned char>(stem[i]);
        if (std::isalpha(c) && std::isalpha(static_cast<unsigned char>(stem[i - 1]))) {
            stem[i] = static_cast<char>(std::tolower(c));
        }
    }

    // Log-uniform between $2 and $300, so that both penny-wide and wide books occur.
    const double u = static_cast<double>(h >> 11) * 0x1.0p-53;
    // `u` lies in [0, 1), built from the top 53 bits of the hash. At 0 the price is 200 cents, at
    // 0.5 it is 2449, and near 1 it approaches 30000.
    const auto base = static_cast<std::int64_t>(std::llround(200.0 * std::pow(150.0, u)));

    SymbolProfile profile;
    profile.long_name = stem + " " + sector.suffix;
    profile.industry = sector.industry;
    profile.category = sector.category;
    profile.base_price_cents = std::max<std::int64_t>(base, 200);
    return profile;
}

// The same run seed and symbol always give the same market, while two symbols under one --seed get
// different ones.
std::uint64_t connection_seed(std::uint64_t run_seed, std::string_view symbol) {
    return splitmix(run_seed ^ splitmix(fnv1a(symbol)));
}

}  // namespace varnex::sim
