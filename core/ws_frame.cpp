#include "core/ws_frame.hpp"

#include "core/utf8.hpp"

#include <algorithm>
#include <cstring>

namespace varnex::ws_frame {

std::uint64_t FrameHeader::frame_size() const {
    return payload_size > UINT64_MAX - header_size ? UINT64_MAX : payload_size + header_size;
}

std::optional<FrameHeader> parse_frame_header(std::span<const unsigned char> bytes) {
    if (bytes.size() < 2) {
        return std::nullopt;
    }
    FrameHeader h;
    h.fin = (bytes[0] & 0x80) != 0;
    h.reserved = static_cast<std::uint8_t>((bytes[0] >> 4) & 0x07);
    h.opcode = static_cast<std::uint8_t>(bytes[0] & 0x0f);
    h.masked = (bytes[1] & 0x80) != 0;
    const std::size_t mask_size = h.masked ? 4 : 0;
    const unsigned length = bytes[1] & 0x7f;
    if (length < 126) {
        h.header_size = 2 + mask_size;
        h.payload_size = length;
    } else if (length == 126) {
        if (bytes.size() < 4) {
            return std::nullopt;
        }
        h.header_size = 4 + mask_size;
        h.payload_size = (std::uint64_t{bytes[2]} << 8) | bytes[3];
        h.shortest_length = h.payload_size >= 126;
    } else {
        if (bytes.size() < 10) {
            return std::nullopt;
        }
        h.header_size = 10 + mask_size;
        for (std::size_t i = 2; i < 10; ++i) {
            h.payload_size = (h.payload_size << 8) | bytes[i];
        }
        h.shortest_length = h.payload_size > 0xffff;
    }
    return h;
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if ((word & 0x8080808080808080ULL) != 0) {
            return is_valid_utf8(s.substr(i));
        }
    }
    for (; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0x80) != 0) {
            return is_valid_utf8(s.substr(i));
        }
    }
    return true;
}

FrameReader::FrameReader(std::size_t capacity) : buffer_(capacity) {}

std::span<const unsigned char> FrameReader::pending() const {
    return {buffer_.data() + begin_, buffered()};
}

bool FrameReader::whole_data_message_buffered() const {
    if (handshake_ || frame_left_ != 0) {
        return false;
    }
    const auto h = parse_frame_header(pending());
    return h && h->fin && h->is_data() && h->frame_size() <= buffered();
}

std::optional<DataFrame> FrameReader::take_plain_data_frame() {
    if (handshake_ || frame_left_ != 0) {
        return std::nullopt;
    }
    const auto h = parse_frame_header(pending());
    // A 64-bit length means 64 KiB or more, which is left to Beast.
    if (!h || !h->fin || h->reserved != 0 || !h->is_data() || h->masked || !h->shortest_length ||
        h->header_size == 10 || h->frame_size() > buffered()) {
        return std::nullopt;
    }
    const std::string_view payload(
        reinterpret_cast<const char*>(buffer_.data() + begin_ + h->header_size),
        static_cast<std::size_t>(h->payload_size));
    const DataKind kind = h->opcode == 1 ? DataKind::Text : DataKind::Binary;
    if (kind == DataKind::Text && !valid_utf8(payload)) {
        return std::nullopt;
    }
    begin_ += static_cast<std::size_t>(h->frame_size());
    ++frames_finished_;
    return DataFrame{kind, payload};
}

namespace {

// Progress through "\r\n\r\n", the end of the HTTP response header.
int next_match(int match, unsigned char c) {
    if (c == (match % 2 == 0 ? '\r' : '\n')) {
        return match + 1;
    }
    return c == '\r' ? 1 : 0;
}

}  // namespace

std::span<const unsigned char> FrameReader::deliverable() {
    const std::span<const unsigned char> bytes = pending();
    if (bytes.empty()) {
        return {};
    }
    if (handshake_) {
        if (header_end_match_ == 4) {
            return bytes;
        }
        int match = header_end_match_;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            match = next_match(match, bytes[i]);
            if (match == 4) {
                return bytes.first(i + 1);
            }
        }
        return bytes;
    }
    if (frame_left_ == 0) {
        const auto h = parse_frame_header(bytes);
        if (!h) {
            return {};
        }
        frame_left_ = h->frame_size();
    }
    return bytes.first(
        static_cast<std::size_t>(std::min<std::uint64_t>(frame_left_, bytes.size())));
}

void FrameReader::delivered(std::size_t n) {
    if (handshake_) {
        for (std::size_t i = 0; i < n && header_end_match_ < 4; ++i) {
            header_end_match_ = next_match(header_end_match_, buffer_[begin_ + i]);
        }
    } else {
        frame_left_ -= n;
        if (frame_left_ == 0 && n > 0) {
            ++frames_finished_;
        }
    }
    begin_ += n;
}

std::span<unsigned char> FrameReader::free_space() {
    std::memmove(buffer_.data(), buffer_.data() + begin_, buffered());
    end_ -= begin_;
    begin_ = 0;
    return {buffer_.data() + end_, buffer_.size() - end_};
}

}  // namespace varnex::ws_frame
