#include "core/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace varnex {

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the pending run of characters that need no escape
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        out.append(s.data() + run, i - run);
        run = i + 1;
        out.push_back('\\');
        switch (c) {
            case '"':
                out.push_back('"');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case '\b':
                out.push_back('b');
                break;
            case '\f':
                out.push_back('f');
                break;
            case '\n':
                out.push_back('n');
                break;
            case '\r':
                out.push_back('r');
                break;
            case '\t':
                out.push_back('t');
                break;
            default:
                out.append("u00");
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
        }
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

void JsonWriter::separate() {
    if (need_comma_) {
        out_->push_back(',');
    }
    need_comma_ = true;
}

void JsonWriter::begin_object() {
    separate();
    out_->push_back('{');
    need_comma_ = false;
}

void JsonWriter::end_object() {
    out_->push_back('}');
    need_comma_ = true;
}

void JsonWriter::begin_array() {
    separate();
    out_->push_back('[');
    need_comma_ = false;
}

void JsonWriter::end_array() {
    out_->push_back(']');
    need_comma_ = true;
}

void JsonWriter::key(std::string_view name) {
    separate();
    append_json_string(*out_, name);
    out_->push_back(':');
    need_comma_ = false;
}

void JsonWriter::value(std::string_view s) {
    separate();
    append_json_string(*out_, s);
}

void JsonWriter::value(bool b) {
    separate();
    out_->append(b ? "true" : "false");
}

void JsonWriter::value(double d) {
    separate();
    append_json_number(*out_, d);
}

void JsonWriter::value(std::int64_t i) {
    separate();
    std::array<char, 24> buf{};
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), i);
    out_->append(buf.data(), r.ptr);
}

void JsonWriter::value(std::uint64_t u) {
    separate();
    std::array<char, 24> buf{};
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), u);
    out_->append(buf.data(), r.ptr);
}

void JsonWriter::null() {
    separate();
    out_->append("null");
}

}  // namespace varnex
