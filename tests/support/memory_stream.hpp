/*
 * Runs a WebSocket client against scripted bytes and records what it delivers. append_frame and
 * make_frame encode the peer's frames, MemoryStream hands them out in chosen pieces, read_all
 * collects the messages and the final error in a Transcript, and reads_alike compares the
 * transcripts of the two layers. Each operation runs a local io_context until it has no work left,
 * so no socket or second thread is involved. The client must write its handshake request before it
 * reads, because the answer is computed from the key in that request.
 */
#pragma once
// A WebSocket client over an in-memory peer, with and without the frame layer
// under Beast, for the frame layer's tests and its fuzz target: the same
// inbound bytes, cut into reads at chosen points, must give the same messages
// and the same end either way.

#include "core/ws_frame_stream.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnex::test {

// The peer of a client stream: reads get the server's handshake answer (made
// from the request written before) followed by `inbound`, cut into chunks of
// the given sizes (the rest, once they run out, in one chunk), then the end of
// the stream. Writes are accepted and dropped.
class MemoryStream {
  public:
    using executor_type = boost::asio::any_io_executor;
    using error_code = boost::system::error_code;

    MemoryStream(executor_type ex, std::string inbound, std::vector<std::size_t> chunk_sizes)
        : ex_(std::move(ex)), inbound_(std::move(inbound)), chunk_sizes_(std::move(chunk_sizes)) {}

    executor_type get_executor() { return ex_; }
    void close() { closed_ = true; }
    bool closed() const { return closed_; }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
        // A closed stream fails as a closed socket descriptor would, which keeps it distinct from
        // the peer's end of stream below.
        if (closed_) {
            ec = boost::asio::error::bad_descriptor;
            return 0;
        }
        answer_handshake();
        // Without a complete request there is no answer to give, and nothing could arrive later,
        // so the read ends with eof instead of waiting.
        if (!answered_ || pos_ == data_.size()) {
            ec = boost::asio::error::eof;
            return 0;
        }
        // Starts a new chunk once the last is used up. The sizes count from the first byte of the
        // handshake answer, not from the first frame.
        if (chunk_left_ == 0) {
            chunk_left_ = next_chunk_ < chunk_sizes_.size() ? chunk_sizes_[next_chunk_++]
                                                            : data_.size() - pos_;
            // A size of 0 is raised to 1 so every read makes progress, and a size past the end is
            // cut to what remains. With 200 bytes and sizes 150, 0, 99 the chunks are 150, 1 and
            // 49. The eof check above guarantees at least one byte remains, so the bounds are
            // valid.
            chunk_left_ = std::clamp<std::size_t>(chunk_left_, 1, data_.size() - pos_);
        }
        // Copies no more than the caller's buffers hold; the rest of the chunk waits. A chunk of
        // 10 read through a 4-byte buffer comes out as 4, 4 and 2.
        const std::size_t n = boost::asio::buffer_copy(
            buffers, boost::asio::buffer(data_.data() + pos_, chunk_left_));
        pos_ += n;
        chunk_left_ -= n;
        ec = {};
        return n;
    }

    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
        if (closed_) {
            ec = boost::asio::error::bad_descriptor;
            return 0;
        }
        const std::size_t n = boost::asio::buffer_size(buffers);
        // Only the text before the answer matters, since it holds the handshake key; later writes
        // are counted but not stored.
        if (!answered_) {
            std::string text(n, '\0');
            boost::asio::buffer_copy(boost::asio::buffer(text), buffers);
            request_ += text;
        }
        // The full size is reported, so a write is never partial.
        ec = {};
        return n;
    }

    // Throwing form of the same write, for callers that pass no error_code.
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers) {
        error_code ec;
        const std::size_t n = write_some(buffers, ec);
        if (ec) {
            throw boost::system::system_error(ec);
        }
        return n;
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        // The read happens at once, but its completion is posted: Asio does not allow a handler to
        // run inside the function that starts the operation. The stream must outlive the
        // operation, because the lambda holds this.
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& b) {
                error_code ec;
                const std::size_t n = read_some(b, ec);
                boost::asio::post(ex_, boost::asio::append(std::move(handler), ec, n));
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        // Same scheme as async_read_some: the bytes are taken immediately and the handler runs on
        // a later turn of the executor.
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& b) {
                error_code ec;
                const std::size_t n = write_some(b, ec);
                boost::asio::post(ex_, boost::asio::append(std::move(handler), ec, n));
            },
            token, buffers);
    }

  private:
    // Called at the start of each read on an open stream; it does its work once, when the request
    // is complete up to its blank line.
    void answer_handshake() {
        if (answered_) {
            return;
        }
        static constexpr std::string_view key_field = "Sec-WebSocket-Key: ";
        // The search is case-sensitive, so it relies on the client spelling the field this way.
        const std::size_t at = request_.find(key_field);
        const std::size_t end = request_.find("\r\n\r\n");
        if (at == std::string::npos || end == std::string::npos) {
            return;
        }
        const std::size_t key_begin = at + key_field.size();
        const std::string key =
            request_.substr(key_begin, request_.find("\r\n", key_begin) - key_begin);
        // The client checks this value against the random key it sent, so the answer has to be
        // computed for each connection and cannot be a fixed string.
        boost::beast::websocket::detail::sec_ws_accept_type accept;
        boost::beast::websocket::detail::make_sec_ws_accept(accept, key);
        data_ =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            std::string(accept.data(), accept.size()) + "\r\n\r\n";
        // Joining the answer and the frames in one string lets a single chunk hold the end of the
        // answer and the start of the first frame.
        data_ += inbound_;
        answered_ = true;
    }

    executor_type ex_;
    std::string inbound_;
    std::vector<std::size_t> chunk_sizes_;
    std::string request_;
    // The handshake answer followed by inbound_; empty until answered_ is set. pos_ is the next
    // byte to hand out and never passes its end.
    std::string data_;
    std::size_t pos_ = 0;
    std::size_t next_chunk_ = 0;
    // Unread bytes of the current chunk; 0 makes the next read take a new size.
    std::size_t chunk_left_ = 0;
    bool answered_ = false;
    bool closed_ = false;
};

// Beast finds this function and the two teardown functions by argument-dependent lookup, so they
// must stay in the namespace of MemoryStream.
inline void beast_close_socket(MemoryStream& s) {
    s.close();
}

inline void teardown(boost::beast::role_type, MemoryStream& s, boost::system::error_code& ec) {
    s.close();
    ec = {};
}

template <class Handler>
void async_teardown(boost::beast::role_type, MemoryStream& s, Handler&& handler) {
    s.close();
    // Posted for the same reason as the stream's other completions: the handler must not run
    // inside the call that started it.
    boost::asio::post(s.get_executor(), boost::asio::append(std::forward<Handler>(handler),
                                                            boost::system::error_code{}));
}

// Bits16 and Bits64 can encode a length in more bytes than it needs, which the protocol forbids,
// so tests can build such frames as well.
enum class LengthForm : std::uint8_t { Shortest, Bits16, Bits64 };
enum class Masking : std::uint8_t { None, Masked };

// One frame as a peer would send it, appended to `out`: `first` is the byte
// with FIN, RSV and the opcode; a masked frame uses the key 01 02 03 04.
inline void append_frame(std::string& out, std::uint8_t first, std::string_view payload,
                         LengthForm form = LengthForm::Shortest, Masking masking = Masking::None) {
    // The payload must not point into out, which may reallocate as it grows.
    out += static_cast<char>(first);
    const std::uint64_t n = payload.size();
    // The top bit of the second byte marks a masked frame; the other seven bits carry the length
    // or a marker.
    const char mask_bit = masking == Masking::Masked ? '\x80' : '\0';
    // Seven bits hold lengths up to 125, since 126 and 127 announce a longer field. A masked
    // payload of 5 bytes gives 0x85.
    if (form == LengthForm::Shortest && n < 126) {
        out += static_cast<char>(mask_bit | static_cast<char>(n));
    } else if (form != LengthForm::Bits64 && n <= 0xffff) {
        // Two length bytes follow, high byte first: 300 is written as 126, 1, 44. A forced Bits16
        // comes here for short payloads too.
        out += static_cast<char>(mask_bit | 126);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xff);
    } else {
        // Taken for Bits64, and for any length above 65535 whatever form was asked for, so Bits16
        // with 70000 bytes still gives a correct length.
        out += static_cast<char>(mask_bit | 127);
        // Eight bytes, highest first: 70000 becomes five zero bytes, then 01 11 70 in hexadecimal.
        for (int shift = 56; shift >= 0; shift -= 8) {
            out += static_cast<char>((n >> shift) & 0xff);
        }
    }
    if (masking == Masking::None) {
        out += payload;
        return;
    }
    static constexpr char key[4] = {1, 2, 3, 4};
    out.append(key, 4);
    // out may already hold earlier frames, so masking has to start at this payload's own offset.
    const std::size_t start = out.size();
    out += payload;
    for (std::size_t i = 0; i < payload.size(); ++i) {
        // Each byte is XORed with the key byte at its index modulo 4, so a leading 'H' (0x48)
        // becomes 0x49. The same step on the receiving side restores it.
        out[start + i] = static_cast<char>(out[start + i] ^ key[i % 4]);
    }
}

inline std::string make_frame(std::uint8_t first, std::string_view payload,
                              LengthForm form = LengthForm::Shortest,
                              Masking masking = Masking::None) {
    std::string out;
    // The longest header is 14 bytes: 2 fixed, 8 of length and 4 of key.
    out.reserve(payload.size() + 14);
    append_frame(out, first, payload, form, masking);
    return out;
}

enum class Layer : std::uint8_t {
    BeastOnly,    // Beast straight on the stream, every message by an asynchronous read
    FrameReader,  // the frame layer under Beast, read as the connection reads
};

struct Message {
    ws_frame::DataKind kind;
    std::string payload;

    friend bool operator==(const Message&, const Message&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Message& m) {
        return os << (m.kind == ws_frame::DataKind::Text ? "text \"" : "binary \"") << m.payload
                  << '"';
    }
};

// After a failed handshake the other fields keep their defaults, so end then reads as no error;
// check handshake_ok first.
struct Transcript {
    bool handshake_ok = false;
    std::vector<Message> messages;
    boost::system::error_code end;                    // what ended the reading
    std::optional<ws_frame::CloseFault> close_fault;  // the frame layer's only

    friend bool operator==(const Transcript&, const Transcript&) = default;
};

// The layer reads what Beast alone reads, and ends the same way, except at a
// close frame with a status code no endpoint may send or a reason that is not
// UTF-8: Beast alone may take it as a normal close, or fail it with another
// error than the layer makes it fail with.
inline bool reads_alike(const Transcript& layered, const Transcript& beast) {
    using error = boost::beast::websocket::error;
    // These must match even where a close fault excuses a different ending.
    if (layered.handshake_ok != beast.handshake_ok || layered.messages != beast.messages) {
        return false;
    }
    if (!layered.close_fault) {
        return layered.end == beast.end;
    }
    // With a close fault the two ends may differ, but only in the pairs listed here; any other
    // combination still counts as a mismatch.
    switch (layered.close_fault->kind) {
        case ws_frame::CloseFault::Kind::StatusCode:
            return layered.end == error::bad_close_code &&
                   (beast.end == error::closed || beast.end == error::bad_close_code ||
                    beast.end == error::bad_close_payload);
        case ws_frame::CloseFault::Kind::Reason:
            return (layered.end == error::bad_frame_payload ||
                    layered.end == error::bad_close_code) &&
                   beast.end == error::bad_close_payload;
    }
    return false;
}

namespace memory_detail {

template <class Ws>
bool handshake(boost::asio::io_context& ioc, Ws& ws) {
    // Stands for "never completed": if run() returns without calling the handler, the handshake
    // counts as failed.
    boost::system::error_code result = boost::asio::error::would_block;
    ws.async_handshake("localhost", "/", [&](boost::system::error_code ec) { result = ec; });
    ioc.run();
    // A context that has run out of work is stopped, and the next run() would return at once
    // without this.
    ioc.restart();
    return !result;
}

template <class Ws>
boost::system::error_code async_read(boost::asio::io_context& ioc, Ws& ws,
                                     boost::beast::flat_buffer& message) {
    boost::system::error_code result = boost::asio::error::would_block;
    // Completes once per whole message, however many frames and chunks it was spread over. The
    // handler may refer to locals because run() finishes before they go out of scope.
    ws.async_read(message, [&](boost::system::error_code ec, std::size_t) { result = ec; });
    ioc.run();
    ioc.restart();
    return result;
}

inline std::string text_of(const boost::beast::flat_buffer& message) {
    // A flat_buffer keeps its bytes in one contiguous block, so a single copy takes the whole
    // message.
    const auto data = message.cdata();
    return std::string(static_cast<const char*>(data.data()), data.size());
}

}  // namespace memory_detail

// Connects over a MemoryStream and reads every message until a read fails.
inline Transcript read_all(Layer layer, std::string inbound, std::vector<std::size_t> chunk_sizes) {
    namespace websocket = boost::beast::websocket;
    using ws_frame::DataKind;
    boost::asio::io_context ioc;
    Transcript t;
    boost::beast::flat_buffer message;
    if (layer == Layer::BeastOnly) {
        // The stream forwards these arguments to the constructor of MemoryStream.
        websocket::stream<MemoryStream> ws(ioc.get_executor(), std::move(inbound),
                                           std::move(chunk_sizes));
        t.handshake_ok = memory_detail::handshake(ioc, ws);
        if (!t.handshake_ok) {
            return t;
        }
        for (;;) {
            // Beast appends to the buffer, so without this the second message would begin with the
            // first.
            message.clear();
            t.end = memory_detail::async_read(ioc, ws, message);
            if (t.end) {
                return t;
            }
            t.messages.push_back(Message{ws.got_text() ? DataKind::Text : DataKind::Binary,
                                         memory_detail::text_of(message)});
        }
    }
    websocket::stream<ws_frame::FrameLimitedStream<MemoryStream>> ws(
        ioc.get_executor(), std::move(inbound), std::move(chunk_sizes));
    t.handshake_ok = memory_detail::handshake(ioc, ws);
    if (!t.handshake_ok) {
        return t;
    }
    // Must follow the handshake, whose answer is HTTP text and not frames.
    ws.next_layer().start_frames();
    for (;;) {
        // Buffered messages are taken first; an empty result leads to the asynchronous read below.
        // Messages from both routes go into one list, in the order they were read.
        if (const auto buffered = ws_frame::read_buffered(ws, message)) {
            if (buffered->ec) {
                t.end = buffered->ec;
                t.close_fault = ws.next_layer().reader().close_fault();
                return t;
            }
            t.messages.push_back(Message{buffered->kind, std::string(buffered->payload)});
            continue;
        }
        message.clear();
        t.end = memory_detail::async_read(ioc, ws, message);
        if (t.end) {
            // Either route can meet the end, so both record the layer's close fault, which
            // reads_alike needs to judge a differing error.
            t.close_fault = ws.next_layer().reader().close_fault();
            return t;
        }
        t.messages.push_back(Message{ws.got_text() ? DataKind::Text : DataKind::Binary,
                                     memory_detail::text_of(message)});
    }
}

}  // namespace varnex::test
