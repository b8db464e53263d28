#include "core/json_writer.hpp"

#include "core/utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace varnex {

namespace {

bool plain(unsigned char c) {
    return c >= 0x20 && c != '"' && c != '\\';
}

// Writes the escape sequence of a character that is not plain; returns its length (2 or 6).
std::size_t escape(unsigned char c, char* out) {
    static constexpr char hex[] = "0123456789abcdef";
    out[0] = '\\';
    switch (c) {
        case '"':
            out[1] = '"';
            return 2;
        case '\\':
            out[1] = '\\';
            return 2;
        case '\b':
            out[1] = 'b';
            return 2;
        case '\f':
            out[1] = 'f';
            return 2;
        case '\n':
            out[1] = 'n';
            return 2;
        case '\r':
            out[1] = 'r';
            return 2;
        case '\t':
            out[1] = 't';
            return 2;
        default:
            out[1] = 'u';
            out[2] = '0';
            out[3] = '0';
            out[4] = hex[c >> 4];
            out[5] = hex[c & 0xF];
            return 6;
    }
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    std::size_t run = 0;  // start of the pending run of plain characters
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) [[unlikely]] {
            // JSON is UTF-8: a byte outside a valid sequence (a command-line
            // argument, a file name) is written as U+FFFD, so that every text
            // written here parses.
            const std::size_t len = utf8_sequence_length(s, i);
            if (len != 0) {
                i += len - 1;
                continue;
            }
            out.append(s.data() + run, i - run);
            run = i + 1;
            out.append(replacement_character);
            continue;
        }
        if (plain(c)) {
            continue;
        }
        out.append(s.data() + run, i - run);
        run = i + 1;
        char seq[6];
        out.append(seq, escape(c, seq));
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

void append_json_number(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out.append("null");
        return;
    }
    std::array<char, 32> buf{};
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), d);
    out.append(buf.data(), r.ptr);
}

void JsonWriter::grow(std::size_t n) {
    buf_.resize(std::max(buf_.size() * 2, len_ + n + 256));
}

void JsonWriter::escaped_string(std::string_view s) {
    // Worst case every byte becomes \u00XX.
    char* p = room(s.size() * 6 + 2);
    char* const start = p;
    *p++ = '"';
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (plain(c)) {
            *p++ = ch;
        } else {
            p += escape(c, p);
        }
    }
    *p++ = '"';
    len_ += static_cast<std::size_t>(p - start);
}

namespace {

// Prices are mostly on a grid of at most four decimals. When d is exactly the
// double nearest to k / 10^4, the decimal text of k / 10^4 reads back to d (both
// are the correctly rounded value of the same rational), and writing it is far
// cheaper than the general shortest-form search. Returns the length, 0 if d is
// not such a value.
std::size_t write_four_decimals(double d, char* out) {
    constexpr double scale = 10000.0;
    if (!(d > -1e11 && d < 1e11)) {
        return 0;
    }
    const double scaled = d * scale;
    auto k = static_cast<std::int64_t>(scaled);
    const double fraction = scaled - static_cast<double>(k);
    if (fraction >= 0.5) {
        ++k;
    } else if (fraction <= -0.5) {
        --k;
    }
    if (static_cast<double>(k) / scale != d || (k == 0 && std::signbit(d))) {
        return 0;
    }
    char* p = out;
    if (k < 0) {
        *p++ = '-';
        k = -k;
    }
    p = std::to_chars(p, p + 24, k / 10000).ptr;
    auto frac = static_cast<int>(k % 10000);
    if (frac != 0) {
        *p++ = '.';
        int digits = 4;
        while (frac % 10 == 0) {
            frac /= 10;
            --digits;
        }
        for (int i = digits - 1; i >= 0; --i) {
            p[i] = static_cast<char>('0' + frac % 10);
            frac /= 10;
        }
        p += digits;
    }
    return static_cast<std::size_t>(p - out);
}

}  // namespace

void JsonWriter::value(double d) {
    separate();
    if (!std::isfinite(d)) {
        put("null");
        return;
    }
    char* p = room(32);
    if (const std::size_t n = write_four_decimals(d, p)) {
        len_ += n;
        return;
    }
    len_ += static_cast<std::size_t>(std::to_chars(p, p + 32, d).ptr - p);
}

}  // namespace varnex
