#pragma once
// A small streaming JSON writer for the hot payloads (one display frame every
// 100 ms can hold thousands of values): it appends straight to a string, with
// no intermediate DOM, and writes doubles in their shortest round-trip form
// ("10.5", not "1.05E1").

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace varnex {

class JsonWriter {
  public:
    JsonWriter() = default;
    explicit JsonWriter(std::size_t capacity_hint) { buf_.resize(capacity_hint); }
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    // The small writers are inline: a deep frame makes thousands of calls.
    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    // Writes the member name and the colon; the next value call writes its value.
    void key(std::string_view name) {
        separate();
        string(name);
        put(':');
        need_comma_ = false;
    }

    void value(std::string_view s) {
        separate();
        string(s);
    }
    void value(const char* s) { value(std::string_view(s)); }
    void value(const std::string& s) { value(std::string_view(s)); }
    void value(bool b) {
        separate();
        put(b ? std::string_view("true") : std::string_view("false"));
    }
    // Text that reads back to the same double; non-finite values, which JSON
    // cannot hold, are written as null.
    void value(double d);
    void value(std::int64_t i) {
        separate();
        char* p = room(24);
        len_ += static_cast<std::size_t>(std::to_chars(p, p + 24, i).ptr - p);
    }
    void value(std::uint64_t u) {
        separate();
        char* p = room(24);
        len_ += static_cast<std::size_t>(std::to_chars(p, p + 24, u).ptr - p);
    }
    void value(std::int32_t i) { value(static_cast<std::int64_t>(i)); }
    void value(std::uint32_t u) { value(static_cast<std::uint64_t>(u)); }
    void null() {
        separate();
        put("null");
    }
    template <class T>
    void value(const std::optional<T>& v) {
        if (v) {
            value(*v);
        } else {
            null();
        }
    }
    // Writes `json`, which must be one complete JSON value, as is: for numbers
    // whose text a caller has fixed otherwise (the relay simulator's wire form).
    void raw_value(std::string_view json) {
        separate();
        put(json);
    }

    std::string_view str() const { return {buf_.data(), len_}; }
    std::string take() {
        buf_.resize(len_);
        len_ = 0;
        return std::move(buf_);
    }

  private:
    // Writes go straight into spare room of buf_ (its size is the capacity; len_
    // the text so far), which keeps a deep frame's thousands of small writes cheap.
    char* room(std::size_t n) {
        if (len_ + n > buf_.size()) {
            grow(n);
        }
        return buf_.data() + len_;
    }
    void grow(std::size_t n);
    void put(char c) {
        *room(1) = c;
        ++len_;
    }
    void put(std::string_view s) {
        std::memcpy(room(s.size()), s.data(), s.size());
        len_ += s.size();
    }
    void open(char c) {
        separate();
        put(c);
        need_comma_ = false;
    }
    void close(char c) {
        put(c);
        need_comma_ = true;
    }
    void separate() {
        if (need_comma_) {
            put(',');
        }
        need_comma_ = true;
    }
    void string(std::string_view s) {
        char* p = room(s.size() + 2);
        *p = '"';
        for (std::size_t i = 0; i < s.size(); ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c < 0x20 || c == '"' || c == '\\') {
                escaped_string(s);
                return;
            }
            p[i + 1] = s[i];
        }
        p[s.size() + 1] = '"';
        len_ += s.size() + 2;
    }
    void escaped_string(std::string_view s);

    std::string buf_;
    std::size_t len_ = 0;
    bool need_comma_ = false;
};

// Appends s as a JSON string literal (quotes included) with standard escaping:
// \" \\ \b \f \n \r \t, other control characters as \u00XX, everything else as is.
void append_json_string(std::string& out, std::string_view s);

// Shortest text that reads back to the same double.
void append_json_number(std::string& out, double d);

}  // namespace varnex
