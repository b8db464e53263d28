/*
 * Looks at WebSocket traffic frame by frame around Beast's own parser. FrameReader keeps received
 * bytes in one fixed buffer and lets them out by two routes: a simple, complete data frame is
 * taken directly, while other frames go to Beast in stretches that stop at a frame's end, so that
 * the next header is inspected first. Both routes advance begin_, and free_space wins back the
 * room. MaskRekeyer is separate: it walks a byte stream and swaps the key of masked frames, and
 * fresh_mask_key makes random keys in batches.
 */
#include "core/ws_frame.hpp"

#include "core/utf8.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <random>

namespace varnex::ws_frame {

// The payload size comes from the wire and can be near 2^64: UINT64_MAX plus a 10-byte header
// would wrap to 9 and pass as already buffered, so the sum stops at UINT64_MAX.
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
        // Length bytes 0x01 0x2c give 300, which needs this form; 0x00 0x64 give 100, which would
        // have fitted in the second byte.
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
        // A set high bit marks a non-ASCII byte. Everything before i was ASCII, so i starts a
        // character and the full check can begin there.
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

bool sendable_close_code(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
           (code >= 3000 && code <= 4999);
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

// Takes the whole frame or changes nothing, so a refused one can still go to Beast through
// deliverable(). The payload is a view into buffer_ and holds only until free_space() moves the
// bytes.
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
    // Even counts wait for CR, odd ones for LF. A CR in the wrong place may begin a new match, so
    // it counts as 1, not 0.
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
        // Works on a copy: only delivered() moves header_end_match_, so asking twice does not
        // count the same bytes twice.
        int match = header_end_match_;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            match = next_match(match, bytes[i]);
            if (match == 4) {
                return bytes.first(i + 1);
            }
        }
        return bytes;
    }
    // A frame is inspected once, while frame_left_ is 0; afterwards just the rest of it is given
    // out. An empty result with bytes pending means more must be read first.
    if (frame_left_ == 0) {
        const auto h = parse_frame_header(bytes);
        if (!h) {
            return {};
        }
        // A close frame Beast would take as well-formed is checked whole
        // before Beast sees any of it. Malformed ones Beast fails by itself.
        if (h->opcode == 8 && h->fin && h->reserved == 0 && !h->masked && h->shortest_length &&
            h->payload_size >= 2 && h->payload_size <= 125) {
            // Such a frame takes up to 127 bytes (2 of header, 125 of payload), so the buffer must
            // have room for that many or the frame never gets complete.
            if (h->frame_size() > bytes.size()) {
                return {};
            }
            police_close(*h);
        }
        note_frame(*h);
        frame_left_ = h->frame_size();
    }
    return bytes.first(
        static_cast<std::size_t>(std::min<std::uint64_t>(frame_left_, bytes.size())));
}

void FrameReader::note_frame(const FrameHeader& h) {
    if (h.opcode == 1 || h.opcode == 2) {
        open_message_ =
            h.fin ? OpenMessage::None : (h.opcode == 1 ? OpenMessage::Text : OpenMessage::Binary);
    } else if (h.opcode == 0 && h.fin) {
        open_message_ = OpenMessage::None;
    }
}

// Beast echoes any close code from 3000 up (5000 and beyond too), and answers a reason that is not
// UTF-8 with 1002. The frame is rewritten in the buffer into one Beast answers with the code the
// protocol asks for: status code 0, which Beast refuses with 1002, or a text frame that cannot be
// UTF-8, which it refuses with 1007. Inside a fragmented binary message no such text frame fits,
// and that rare case is answered with 1002.
void FrameReader::police_close(const FrameHeader& h) {
    unsigned char* frame = buffer_.data() + begin_;
    unsigned char* payload = frame + h.header_size;
    const auto code = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
    const auto refuse_code = [&] {
        payload[0] = 0;
        payload[1] = 0;
    };
    if (!sendable_close_code(code)) {
        // The code is kept here because the frame is about to lose it: 5000 arrives as 0x13 0x88
        // and goes on as 0x00 0x00.
        close_fault_ = CloseFault{CloseFault::Kind::StatusCode, code};
        refuse_code();
        return;
    }
    const std::string_view reason(reinterpret_cast<const char*>(payload + 2),
                                  static_cast<std::size_t>(h.payload_size) - 2);
    if (valid_utf8(reason)) {
        return;
    }
    close_fault_ = CloseFault{CloseFault::Kind::Reason, code};
    switch (open_message_) {
        case OpenMessage::Binary:
            refuse_code();
            return;
        case OpenMessage::Text:
            frame[0] = 0x80;  // the final continuation of the open text message
            break;
        case OpenMessage::None:
            frame[0] = 0x81;  // a whole text message
            break;
    }
    payload[0] = 0xff;  // never part of UTF-8
}

// n may be no more than the last deliverable() showed, or frame_left_ would wrap below zero.
void FrameReader::delivered(std::size_t n) {
    if (handshake_) {
        for (std::size_t i = 0; i < n && header_end_match_ < 4; ++i) {
            header_end_match_ = next_match(header_end_match_, buffer_[begin_ + i]);
        }
    } else {
        frame_left_ -= n;
        // Without n > 0 an empty delivery between frames would count a finished frame again.
        if (frame_left_ == 0 && n > 0) {
            ++frames_finished_;
        }
    }
    begin_ += n;
}

// Moves the unread bytes to the front, which ends the views handed out before. The result is empty
// when unread bytes fill the buffer.
std::span<unsigned char> FrameReader::free_space() {
    std::memmove(buffer_.data(), buffer_.data() + begin_, buffered());
    end_ -= begin_;
    begin_ = 0;
    return {buffer_.data() + end_, buffer_.size() - end_};
}

MaskRekeyer::MaskRekeyer(KeySource next_key) : next_key_(next_key) {}

// Bytes may come in pieces of any size, since the progress through header and payload lives in
// members. Masking is XOR, so a payload byte is XORed with old key ^ new key: 0x41 under 0x12 is
// 0x53, and with the new key byte 0x5a the change 0x48 turns it into 0x1b, which is 0x41 ^ 0x5a.
void MaskRekeyer::rekey(std::span<unsigned char> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (payload_left_ > 0) {
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, bytes.size() - i));
            for (std::size_t j = 0; j < n; ++j) {
                bytes[i + j] ^= change_[(phase_ + j) & 3];
            }
            phase_ = (phase_ + n) & 3;
            payload_left_ -= n;
            i += n;
            continue;
        }
        unsigned char& b = bytes[i++];
        const bool masked = head_have_ >= 2 && (head_[1] & 0x80) != 0;
        // The key is the last 4 header bytes. In a 6-byte header they are bytes 2 to 5, giving k
        // from 0 to 3.
        if (masked && head_have_ >= head_size_ - 4) {
            const std::size_t k = head_have_ - (head_size_ - 4);
            if (k == 0) {
                const std::uint32_t key = next_key_();
                std::memcpy(new_key_, &key, 4);
            }
            change_[k] = b ^ new_key_[k];
            head_[head_have_] = b;
            b = new_key_[k];
        } else {
            head_[head_have_] = b;
        }
        ++head_have_;
        if (head_have_ == 2) {
            const unsigned length = b & 0x7f;
            // The second byte fixes the header's length: masked with length 127 gives 2 + 8 + 4 =
            // 14, the most head_ has to hold.
            head_size_ = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + ((b & 0x80) ? 4 : 0);
        }
        if (head_have_ == head_size_) {
            const auto h = parse_frame_header({head_, head_size_});
            payload_left_ = h ? h->payload_size : 0;
            if (!h || !h->masked) {
                // A zero change lets an unmasked payload pass unaltered; the change of an earlier
                // frame would corrupt it.
                std::memset(change_, 0, sizeof change_);
            }
            phase_ = 0;
            head_have_ = 0;
            head_size_ = 2;
        }
    }
}

namespace {

void fill_random(std::span<unsigned char> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    if (done < out.size()) {
        // No getrandom (a kernel before 3.17): the library's random device.
        std::random_device device;
        for (; done < out.size(); ++done) {
            out[done] = static_cast<unsigned char>(device());
        }
    }
}

}  // namespace

// Each thread has its own batch, so no lock is needed, and one fill of 256 bytes serves 64 keys.
// next begins at 64, so the first call fills the batch.
std::uint32_t fresh_mask_key() {
    struct Batch {
        std::array<std::uint32_t, 64> keys{};
        std::size_t next = 64;
    };
    thread_local Batch batch;
    if (batch.next == batch.keys.size()) {
        fill_random({reinterpret_cast<unsigned char*>(batch.keys.data()), sizeof batch.keys});
        batch.next = 0;
    }
    return batch.keys[batch.next++];
}

}  // namespace varnex::ws_frame
