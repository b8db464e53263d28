#pragma once
// The WebSocket frame layer below Beast's stream: one frame-header parser and
// the receive buffer that hands Beast at most one frame at a time, so that a
// complete data message can be taken out of the buffer without touching the
// socket. No I/O and no Beast here; core/ws_frame_stream.hpp puts it under a
// Beast stream.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace varnex::ws_frame {

// What the first bytes of a frame say about it (RFC 6455 5.2).
struct FrameHeader {
    bool fin = false;
    std::uint8_t reserved = 0;  // the three RSV bits, shifted down
    std::uint8_t opcode = 0;
    bool masked = false;
    std::size_t header_size = 0;  // length fields and masking key included
    std::uint64_t payload_size = 0;
    bool shortest_length = true;  // the length took the shortest of its three encodings

    // Header plus payload, saturated at UINT64_MAX.
    std::uint64_t frame_size() const;
    bool is_data() const { return opcode == 1 || opcode == 2; }
};

// The header of the frame starting at `bytes`, once its length fields are
// there (the masking key need not be: the frame's size is known without it);
// nullopt while they are not.
std::optional<FrameHeader> parse_frame_header(std::span<const unsigned char> bytes);

// Strict UTF-8 check with a quick pass over ASCII.
bool valid_utf8(std::string_view s);

// The status codes a close frame may carry: 1000-1003 and 1007-1011 (RFC 6455
// 7.4.1), 1012-1013 (registered since: a relay restarting says 1012) and
// 3000-4999. The rest are reserved, meant for local use only (1005, 1006,
// 1015), or unassigned.
bool sendable_close_code(std::uint16_t code);

// A close frame from the peer that the client fails the connection over,
// though Beast would have answered it as a normal close.
struct CloseFault {
    enum class Kind : std::uint8_t {
        StatusCode,  // a code no endpoint may send: answered with 1002
        Reason,      // a reason that is not UTF-8: answered with 1007
    } kind;
    std::uint16_t code;

    friend bool operator==(const CloseFault&, const CloseFault&) = default;
};

enum class DataKind : std::uint8_t { Text, Binary };

struct DataFrame {
    DataKind kind;
    std::string_view payload;  // inside the reader's buffer; valid until it is next changed
};

// The receive buffer under Beast. The owner reads from the socket into
// free_space() and commits what arrived; Beast is handed at most the rest of the
// current frame (and, during the opening handshake, at most the HTTP header),
// so it never holds bytes of a later frame.
class FrameReader {
  public:
    static constexpr std::size_t default_capacity = 64 * 1024;

    explicit FrameReader(std::size_t capacity = default_capacity);

    // The opening handshake is over: from now on, deliver frame by frame.
    void start_frames() { handshake_ = false; }

    // The next frame is a whole data message (text or binary with FIN) and is
    // completely buffered.
    bool whole_data_message_buffered() const;

    // A whole single-frame data message that Beast would accept as it stands,
    // taken straight out of the buffer without a copy: FIN, no reserved bits,
    // text or binary, unmasked (as a server's frames are), length in its
    // shortest encoding, text in valid UTF-8. Anything else is left to Beast,
    // which answers control frames and fails broken ones.
    std::optional<DataFrame> take_plain_data_frame();

    // The bytes Beast may be handed now (possibly none); mark what it took with
    // delivered(). A close frame is handed over only whole, after its status
    // code and reason are checked (close_fault()).
    std::span<const unsigned char> deliverable();
    void delivered(std::size_t n);

    // Room for the next socket read; only asked for with nothing deliverable,
    // so at most a partial frame header, or a partial close frame (held back
    // until it is whole, at most 127 bytes), is moved to the front.
    std::span<unsigned char> free_space();
    void commit(std::size_t n) { end_ += n; }

    // The close frame the connection failed over, once one was handed to Beast.
    std::optional<CloseFault> close_fault() const { return close_fault_; }

    // Bytes of an unfinished frame are held, or Beast waits for the rest of
    // one: with nothing else deliverable, the peer is in the middle of a frame.
    bool mid_frame() const { return !handshake_ && (buffered() > 0 || frame_left_ != 0); }
    // Frames passed on whole so far (taken, or handed to Beast to their end).
    std::uint64_t frames_finished() const { return frames_finished_; }

  private:
    std::size_t buffered() const { return end_ - begin_; }
    std::span<const unsigned char> pending() const;
    void note_frame(const FrameHeader& h);
    void police_close(const FrameHeader& h);

    std::vector<unsigned char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool handshake_ = true;
    int header_end_match_ = 0;      // progress through "\r\n\r\n"
    std::uint64_t frame_left_ = 0;  // bytes of the current frame not yet handed to Beast
    std::uint64_t frames_finished_ = 0;
    // The data message Beast is in the middle of (its first frame had no FIN).
    enum class OpenMessage : std::uint8_t { None, Text, Binary } open_message_ = OpenMessage::None;
    std::optional<CloseFault> close_fault_;
};

// The masking keys of the client's frames, re-drawn. Beast 1.81 masks with a
// ChaCha generator whose block counter advances once per 16 blocks: its keys
// repeat with a period of 16 frames and recur on every connection of a thread,
// and it offers no way to supply another generator. So the outgoing bytes are
// fed through here in order, in pieces of any size, and each masked frame gets
// a key from `next_key` with its payload re-masked to match. Unmasked frames
// pass unchanged.
class MaskRekeyer {
  public:
    using KeySource = std::uint32_t (*)();
    explicit MaskRekeyer(KeySource next_key);

    void rekey(std::span<unsigned char> bytes);

  private:
    KeySource next_key_;
    unsigned char head_[14] = {};
    std::size_t head_have_ = 0;
    std::size_t head_size_ = 2;  // known once the length byte is in
    std::uint64_t payload_left_ = 0;
    unsigned char new_key_[4] = {};
    unsigned char change_[4] = {};  // old key XOR new key
    std::size_t phase_ = 0;         // payload bytes so far, modulo 4
};

// A masking key from the kernel's random source, fetched in batches per thread
// so that a frame costs no system call.
std::uint32_t fresh_mask_key();

}  // namespace varnex::ws_frame
