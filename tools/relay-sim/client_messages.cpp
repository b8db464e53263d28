// What the simulator accepts from a client, and how a client's text reaches
// the log.

#include "tools/relay-sim/messages.hpp"

#include "core/json_read.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cstdio>

namespace varnex::sim {

ClientMessage parse_client_message(std::string_view text) {
    // The reason goes in the third field and the symbol stays empty, so a refusal carries none of
    // the client's symbol.
    const auto invalid = [](std::string reason) {
        return ClientMessage{ClientMessageKind::Invalid, {}, std::move(reason)};
    };
    boost::system::error_code ec;
    // With an error_code, bad text is reported in ec instead of thrown. Text left over after one
    // complete JSON value is an error too.
    const boost::json::value value = boost::json::parse(text, ec);
    if (ec) {
        return invalid("not JSON (" + ec.message() + ")");
    }
    const auto* object = value.if_object();
    if (object == nullptr) {
        return invalid("not a JSON object");
    }
    const auto action = string_member(*object, "action");
    if (!action) {
        return invalid("no string \"action\"");
    }
    // A pong needs no other member, so it is settled before the symbol is looked at.
    if (*action == "pong") {
        return ClientMessage{ClientMessageKind::Pong, {}, {}};
    }
    if (*action != "subscribe") {
        return invalid("unknown action");
    }
    const auto symbol = string_member(*object, "symbol");
    if (!symbol) {
        return invalid("no string \"symbol\"");
    }
    // The limit counts bytes of UTF-8, not characters.
    if (symbol->empty() || symbol->size() > max_symbol_length) {
        return invalid("symbol must be 1 to " + std::to_string(max_symbol_length) + " bytes");
    }
    for (const char c : *symbol) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control
        // character without the cast.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            return invalid("symbol holds a control character");
        }
    }
    return ClientMessage{ClientMessageKind::Subscribe, std::string(*symbol), {}};
}

// The limit counts bytes read, not written: a control byte becomes four characters, so the result
// can reach 4 * limit + 3. With limit 2, an "a", a newline and a "b" give "a\x0a...".
std::string printable_excerpt(std::string_view text, std::size_t limit) {
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out.append(buf);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    if (text.size() > limit) {
        out.append("...");
    }
    return out;
}

}  // namespace varnex::sim
