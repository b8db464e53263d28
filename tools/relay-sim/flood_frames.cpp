// The flood mode writes WebSocket frames itself, past Beast, so that many
// fit in one write.

#include "tools/relay-sim/messages.hpp"

namespace varnex::sim {

void append_text_frame(std::string& out, std::string_view payload) {
    out.push_back(static_cast<char>(0x81));  // FIN, opcode 1 (text)
    const std::uint64_t n = payload.size();
    if (n < 126) {
        out.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        out.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<char>((n >> shift) & 0xFF));
        }
    }
    out.append(payload);
}

void append_depth_frame(std::string& out, const DepthUpdate& update) {
    const std::size_t start = out.size();
    out.append(2, '\0');  // room for the header of a payload under 126 bytes
    append_depth_message(out, update);
    const std::size_t length = out.size() - start - 2;
    if (length < 126) {
        out[start] = static_cast<char>(0x81);
        out[start + 1] = static_cast<char>(length);
        return;
    }
    const std::string payload = out.substr(start + 2);
    out.resize(start);
    append_text_frame(out, payload);
}

}  // namespace varnex::sim
