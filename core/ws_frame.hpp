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
    // delivered().
    std::span<const unsigned char> deliverable();
    void delivered(std::size_t n);

    // Room for the next socket read; only asked for with nothing deliverable,
    // so at most a partial frame header is moved to the front.
    std::span<unsigned char> free_space();
    void commit(std::size_t n) { end_ += n; }

    // Bytes of an unfinished frame are held, or Beast waits for the rest of
    // one: with nothing else deliverable, the peer is in the middle of a frame.
    bool mid_frame() const { return !handshake_ && (buffered() > 0 || frame_left_ != 0); }
    // Frames passed on whole so far (taken, or handed to Beast to their end).
    std::uint64_t frames_finished() const { return frames_finished_; }

  private:
    std::size_t buffered() const { return end_ - begin_; }
    std::span<const unsigned char> pending() const;

    std::vector<unsigned char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool handshake_ = true;
    int header_end_match_ = 0;      // progress through "\r\n\r\n"
    std::uint64_t frame_left_ = 0;  // bytes of the current frame not yet handed to Beast
    std::uint64_t frames_finished_ = 0;
};

}  // namespace varnex::ws_frame
