/*
 * Loads and saves the three connection settings as JSON. Loading goes from config_path through a
 * size-limited read to parse_settings, where Boost.JSON calls SettingsHandler as it reads and the
 * handler fills a SavedSettings or marks the text invalid. Whatever goes wrong on that path ends
 * in three absent values, so callers need no error branch. Saving formats the complete text and
 * replaces the file with one mutex held throughout; finish_settings_saves locks that mutex for
 * good to stop saves at the end of the process.
 */
#include "app/settings_file.hpp"

#include "app/private_file.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

#include <fmt/format.h>
#include <boost/json/basic_parser_impl.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

namespace varnex {

namespace {

namespace json = boost::json;
using json::error_code;
using json::string_view;

// Reads the file in one pass with Boost.JSON's SAX parser. A DOM parse would
// silently keep the last of two equal member names, and a duplicated setting
// must make the whole file invalid.
class SettingsHandler {
  public:
    // Boost.JSON requires these limits of a handler. They are at the largest value because
    // load_settings_file already bounds the text by max_settings_bytes.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    SavedSettings settings;
    // Goes from true to false at the first broken rule and never back. Returning it from a
    // callback stops the parse early.
    bool valid = true;

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }

    bool on_object_begin(error_code&) {
        if (depth_ == 0) {
            top_ = Top::Object;
        } else {
            scalar(Kind::Other);
        }
        // Raised only after scalar() has run, which must still see the depth of the container
        // holding this object: in {"remote": {}} the inner brace arrives at depth 1 and is refused
        // as the value of remote.
        ++depth_;
        return valid;
    }
    bool on_object_end(std::size_t, error_code&) {
        --depth_;
        return true;
    }
    bool on_array_begin(error_code&) {
        if (depth_ == 0) {
            top_ = Top::Array;
        } else {
            scalar(Kind::Other);
        }
        ++depth_;
        return valid;
    }
    bool on_array_end(std::size_t, error_code&) {
        --depth_;
        // Depth 0 here means the outer array has just closed. A fourth element was refused in
        // scalar() already, so this catches arrays that are too short, such as ["a", null] with
        // elements_ at 2.
        if (depth_ == 0 && top_ == Top::Array && elements_ != 3) {
            valid = false;
        }
        return valid;
    }

    // The parser may hand over a key in pieces, with the last one going to on_key. Keys at depth 2
    // or more are dropped, so a "remote" inside an ignored member's object sets nothing.
    bool on_key_part(string_view s, std::size_t, error_code&) {
        if (depth_ == 1) {
            key_.append(s.data(), s.size());
        }
        return true;
    }
    bool on_key(string_view s, std::size_t, error_code&) {
        if (depth_ == 1) {
            key_.append(s.data(), s.size());
            target_ = nullptr;
            if (key_ == "remote") {
                target_ = claim(seen_remote_, settings.remote);
            } else if (key_ == "api_key") {
                target_ = claim(seen_api_key_, settings.api_key);
            } else if (key_ == "luld_ws_url") {
                target_ = claim(seen_luld_, settings.luld_ws_url);
            }
            key_.clear();
        }
        return valid;
    }

    bool on_string_part(string_view s, std::size_t, error_code&) {
        if (depth_ == 1) {
            string_.append(s.data(), s.size());
        }
        return true;
    }
    bool on_string(string_view s, std::size_t, error_code&) {
        if (depth_ == 0) {
            valid = false;
        } else if (depth_ == 1) {
            // string_ has to be complete before scalar() copies it, and empty afterwards so that
            // the next string does not start with this one's text.
            string_.append(s.data(), s.size());
            scalar(Kind::String);
            string_.clear();
        }
        return valid;
    }
    bool on_null(error_code&) {
        scalar(Kind::Null);
        return valid;
    }
    bool on_number_part(string_view, error_code&) { return true; }
    bool on_int64(std::int64_t, string_view, error_code&) { return other(); }
    bool on_uint64(std::uint64_t, string_view, error_code&) { return other(); }
    bool on_double(double, string_view, error_code&) { return other(); }
    bool on_bool(bool, error_code&) { return other(); }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

  private:
    enum class Top : std::uint8_t { None, Object, Array };
    enum class Kind : std::uint8_t { String, Null, Other };

    // A flag per member is needed because the field itself cannot show a repeat: after "api_key":
    // null it is as empty as before.
    std::optional<std::string>* claim(bool& seen, std::optional<std::string>& field) {
        if (seen) {
            valid = false;
        }
        seen = true;
        return &field;
    }

    bool other() {
        scalar(Kind::Other);
        return valid;
    }

    // One value that sits directly in the top-level container (or is it).
    void scalar(Kind kind) {
        if (depth_ == 0) {
            valid = false;  // a bare scalar is not a settings file
            return;
        }
        if (depth_ != 1) {
            return;  // inside an ignored member's value
        }
        std::optional<std::string>* field = nullptr;
        if (top_ == Top::Object) {
            field = target_;
            target_ = nullptr;
        } else {
            // Array elements are told apart by position: the count becomes 1 for remote, 2 for
            // api_key, 3 for luld_ws_url, and 4 makes the file invalid.
            ++elements_;
            field = elements_ == 1   ? &settings.remote
                    : elements_ == 2 ? &settings.api_key
                    : elements_ == 3 ? &settings.luld_ws_url
                                     : nullptr;
            if (field == nullptr) {
                valid = false;
                return;
            }
        }
        if (field == nullptr) {
            return;  // a member with another name: ignored whatever it holds
        }
        switch (kind) {
            case Kind::String:
                *field = string_;
                break;
            case Kind::Null:
                field->reset();
                break;
            case Kind::Other:
                valid = false;
                break;
        }
    }

    // Containers open at the moment: 0 outside the document's value, 1 directly inside the outer
    // object or array.
    int depth_ = 0;
    Top top_ = Top::None;
    std::size_t elements_ = 0;
    std::string key_;
    std::string string_;
    // Field awaiting the value of the key just read; set by on_key and used up by scalar(). Null
    // for an unknown name, whose value is then skipped.
    std::optional<std::string>* target_ = nullptr;
    bool seen_remote_ = false;
    bool seen_api_key_ = false;
    bool seen_luld_ = false;
};

// Members with other names are ignored whatever they hold, also when they nest
// deeper than Boost.JSON's default limit of 32 levels. The parser descends into
// nested values by recursion (measured: 10,000 levels take under 1 MiB of stack
// in a release build, 4 to 8 MiB with AddressSanitizer), so the limit stays
// finite: a file nested deeper is refused instead of overflowing the stack.
constexpr std::size_t max_nesting = 10'000;

// Held through every save, and for good once the process is ending.
std::mutex& save_mutex() {
    static std::mutex m;
    return m;
}

bool only_whitespace(std::string_view s) {
    return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

std::optional<std::filesystem::path> config_path() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || !is_valid_utf8(home)) {
        return std::nullopt;
    }
    return std::filesystem::path(home) / ".config" / "orbenk" / "varnex-gui.json";
}

std::optional<SavedSettings> parse_settings(std::string_view text) {
    json::parse_options options;
    options.max_depth = max_nesting;
    json::basic_parser<SettingsHandler> parser{options};
    error_code ec;
    // The false says that no more text will come, so a document cut short is an error. The return
    // value is the number of bytes consumed; what is left may only be whitespace, so {} followed
    // by a letter is refused.
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || !parser.done() || !parser.handler().valid || !only_whitespace(text.substr(used))) {
        return std::nullopt;
    }
    return std::move(parser.handler().settings);
}

std::string format_settings(std::string_view remote, const std::optional<std::string>& api_key,
                            std::string_view luld_ws_url) {
    std::string out = "{\n  \"remote\": ";
    append_json_string(out, remote);
    out += ",\n  \"api_key\": ";
    if (api_key) {
        append_json_string(out, *api_key);
    } else {
        out += "null";
    }
    out += ",\n  \"luld_ws_url\": ";
    append_json_string(out, luld_ws_url);
    out += "\n}";
    return out;
}

SavedSettings load_settings() {
    const auto path = config_path();
    return path ? load_settings_file(*path) : SavedSettings{};
}

SavedSettings load_settings_file(const std::filesystem::path& path) {
    const auto invalid = [&](std::string_view why) {
        logger(gui_target)->warn("Settings file {} {}; using the defaults", path.string(), why);
        return SavedSettings{};
    };
    // Two layers: an error when the file cannot be used, and a success that holds nothing when
    // there is no file, which is normal before the first save and logs no warning.
    auto text = read_small_regular_file(path, max_settings_bytes);
    if (!text) {
        return invalid(text.error().message);
    }
    if (!*text) {
        return {};  // no settings saved yet
    }
    auto parsed = parse_settings(**text);
    if (!parsed) {
        return invalid("is not valid");
    }
    return std::move(*parsed);
}

Result<void> save_settings(std::string_view remote, const std::optional<std::string>& api_key,
                           std::string_view luld_ws_url) {
    const auto path = config_path();
    if (!path) {
        return {};
    }
    return save_settings_file(*path, remote, api_key, luld_ws_url);
}

void finish_settings_saves() {
    // Waits for a running save; later ones then block in save_settings_file. Call this once:
    // std::mutex is not recursive and nothing releases it.
    save_mutex().lock();  // never unlocked: the process is ending
}

Result<void> save_settings_file(const std::filesystem::path& path, std::string_view remote,
                                const std::optional<std::string>& api_key,
                                std::string_view luld_ws_url) {
    const std::lock_guard saving(save_mutex());
    return replace_private_file(path, format_settings(remote, api_key, luld_ws_url));
}

}  // namespace varnex
