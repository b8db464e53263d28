#pragma once
// A small streaming JSON writer for the hot payloads (one display frame every
// 100 ms can hold thousands of values): it appends straight to a string, with
// no intermediate DOM, and writes doubles in their shortest round-trip form
// ("10.5", not "1.05E1").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnex {

class JsonWriter {
  public:
    JsonWriter() = default;
    explicit JsonWriter(std::string& out) : out_(&out) {}
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // Writes the member name and the colon; the next value call writes its value.
    void key(std::string_view name);

    void value(std::string_view s);
    void value(const char* s) { value(std::string_view(s)); }
    void value(const std::string& s) { value(std::string_view(s)); }
    void value(bool b);
    void value(double d);  // non-finite values, which JSON cannot hold, are written as null
    void value(std::int64_t i);
    void value(std::uint64_t u);
    void value(std::int32_t i) { value(static_cast<std::int64_t>(i)); }
    void value(std::uint32_t u) { value(static_cast<std::uint64_t>(u)); }
    void null();
    template <class T>
    void value(const std::optional<T>& v) {
        if (v) {
            value(*v);
        } else {
            null();
        }
    }

    const std::string& str() const { return *out_; }
    std::string take() { return std::move(*out_); }

  private:
    void separate();

    std::string own_;
    std::string* out_ = &own_;
    bool need_comma_ = false;
};

// Appends s as a JSON string literal (quotes included) with standard escaping:
// \" \\ \b \f \n \r \t, other control characters as \u00XX, everything else as is.
void append_json_string(std::string& out, std::string_view s);

// Shortest text that reads back to the same double.
void append_json_number(std::string& out, double d);

}  // namespace varnex
