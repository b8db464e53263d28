// The frame layer under Beast: its header parser, its receive buffer, and the
// whole client over an in-memory peer, where it must read exactly what Beast
// alone reads however the bytes are cut into reads.

#include "core/ws_frame.hpp"
#include "tests/support/memory_stream.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace varnex::test {
namespace {

using ws_frame::DataKind;
using ws_frame::FrameHeader;
using ws_frame::FrameReader;
using ws_frame::parse_frame_header;

// The span only views the string, which must outlive it. Going through unsigned char keeps bytes
// such as 0x81 from turning negative.
std::span<const unsigned char> bytes_of(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(WsFrameHeader, ParsesEveryLengthEncodingAndWaitsForTheLengthField) {
    struct Case {
        const char* name;
        std::string bytes;
        // Empty when the bytes end before the length field does. A mask key still to come does not
        // hold the header back: for the ping, two bytes are enough to report a header size of 6,
        // so a returned header does not prove that the whole header has arrived.
        std::optional<FrameHeader> expected;
    };
    const std::string k300(300, 'k');
    const std::string big(70000, 'b');
    // A header is 2 bytes, plus 2 or 8 for a longer length and 4 for a mask key: 2 + 8 + 4 = 14 in
    // the last case. The first byte splits into FIN, reserved bits and opcode, so 0x50 gives no
    // FIN, reserved 5 and opcode 0. 300 bytes fit the 16-bit form, so writing their length in 64
    // bits is not the shortest way.
    const Case cases[] = {
        {"empty", "", std::nullopt},
        {"one byte", "\x81", std::nullopt},
        {"16-bit length cut", std::string("\x82\x7e\x01", 3), std::nullopt},
        {"64-bit length cut", std::string("\x82\x7f\0\0\0\0\0\0\x01", 9), std::nullopt},
        {"short text", make_frame(0x81, "hi"), FrameHeader{true, 0, 1, false, 2, 2, true}},
        {"masked ping without its key yet", std::string("\x89\x85", 2),
         FrameHeader{true, 0, 9, true, 6, 5, true}},
        {"continuation with RSV1 and RSV3", make_frame(0x50, "x"),
         FrameHeader{false, 5, 0, false, 2, 1, true}},
        {"16-bit length", make_frame(0x82, k300), FrameHeader{true, 0, 2, false, 4, 300, true}},
        {"16-bit length for a short payload", make_frame(0x81, "abc", LengthForm::Bits16),
         FrameHeader{true, 0, 1, false, 4, 3, false}},
        {"64-bit length", make_frame(0x02, big), FrameHeader{false, 0, 2, false, 10, 70000, true}},
        {"64-bit length for 300 bytes, masked",
         make_frame(0x82, k300, LengthForm::Bits64, Masking::Masked),
         FrameHeader{true, 0, 2, true, 14, 300, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto h = parse_frame_header(bytes_of(c.bytes));
        ASSERT_EQ(h.has_value(), c.expected.has_value());
        if (!h) {
            continue;
        }
        EXPECT_EQ(h->fin, c.expected->fin);
        EXPECT_EQ(h->reserved, c.expected->reserved);
        EXPECT_EQ(h->opcode, c.expected->opcode);
        EXPECT_EQ(h->masked, c.expected->masked);
        EXPECT_EQ(h->header_size, c.expected->header_size);
        EXPECT_EQ(h->payload_size, c.expected->payload_size);
        EXPECT_EQ(h->shortest_length, c.expected->shortest_length);
        EXPECT_EQ(h->frame_size(), c.expected->header_size + c.expected->payload_size);
    }
}

TEST(WsFrameHeader, HugeLengthSaturatesTheFrameSize) {
    // The second byte sets the mask bit and the 64-bit form, so the header size is 14. Adding that
    // to the largest 64-bit length would wrap round to 13, a tiny frame; the sum has to stop at
    // the maximum instead.
    const std::string bytes("\x82\xff\xff\xff\xff\xff\xff\xff\xff\xff", 10);
    const auto h = parse_frame_header(bytes_of(bytes));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->payload_size, UINT64_MAX);
    EXPECT_EQ(h->frame_size(), UINT64_MAX);
}

// A reader past the handshake holding `bytes`.
FrameReader reader_with(const std::string& bytes) {
    FrameReader r;
    // Until this call the reader takes its bytes for the handshake and gives out no frames. The
    // bytes are then written into the free space and counted in by commit(); they have to fit,
    // since the copy does not check the room.
    r.start_frames();
    const auto room = r.free_space();
    std::copy(bytes.begin(), bytes.end(), room.begin());
    r.commit(bytes.size());
    return r;
}

TEST(WsFrameReader, TakesOnlyWholePlainDataFramesOutOfTheBuffer) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<DataKind> taken;
        bool whole_message;  // left to a synchronous Beast read when not taken
    };
    const std::string k200(200, 'k');
    // A single data frame that is whole but irregular counts as a whole message yet is not taken,
    // so that Beast gets to judge it. Control frames and first fragments are not whole messages,
    // as a read could go on waiting after them.
    const Case cases[] = {
        {"text", make_frame(0x81, "{\"a\":1}"), DataKind::Text, true},
        {"empty binary", make_frame(0x82, ""), DataKind::Binary, true},
        {"16-bit length", make_frame(0x81, k200), DataKind::Text, true},
        {"text in invalid UTF-8", make_frame(0x81, "\xc3\x28"), std::nullopt, true},
        {"masked", make_frame(0x81, "hi", LengthForm::Shortest, Masking::Masked), std::nullopt,
         true},
        {"RSV1 set", make_frame(0xc1, "hi"), std::nullopt, true},
        {"first fragment", make_frame(0x01, "hi"), std::nullopt, false},
        {"ping", make_frame(0x89, "hi"), std::nullopt, false},
        {"close", make_frame(0x88, ""), std::nullopt, false},
        {"16-bit length for 3 bytes", make_frame(0x81, "abc", LengthForm::Bits16), std::nullopt,
         true},
        {"64-bit length for 200 bytes", make_frame(0x81, k200, LengthForm::Bits64), std::nullopt,
         true},
        {"payload not all here", make_frame(0x81, std::string(300, 'p')).substr(0, 100),
         std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A second frame follows each case to show where the first ends. In the cut case the
        // header asks for 4 + 300 = 304 bytes while 100 + 6 are there, so all 106 are handed on,
        // the follower's bytes counting as payload.
        const std::string next = make_frame(0x81, "next");
        FrameReader r = reader_with(c.bytes + next);
        const auto h = parse_frame_header(bytes_of(c.bytes));
        ASSERT_TRUE(h);
        // Asked before the take, which removes a plain frame from the buffer.
        EXPECT_EQ(r.whole_data_message_buffered(), c.whole_message);
        const auto frame = r.take_plain_data_frame();
        ASSERT_EQ(frame.has_value(), c.taken.has_value());
        if (frame) {
            EXPECT_EQ(frame->kind, *c.taken);
            EXPECT_EQ(frame->payload, c.bytes.substr(h->header_size));
            const auto next = r.take_plain_data_frame();
            ASSERT_TRUE(next);
            EXPECT_EQ(next->payload, "next");
        } else {
            // Left for Beast, which is handed this frame and nothing after it.
            EXPECT_EQ(r.deliverable().size(),
                      std::min<std::uint64_t>(h->frame_size(), c.bytes.size() + next.size()));
        }
    }
}

TEST(WsFrameReader, HandsBeastTheHandshakeHeaderThenOneFrameAtATime) {
    const std::string header = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
    const std::string first = make_frame(0x89, "ping");
    const std::string second = make_frame(0x81, "text");
    FrameReader r;
    std::string all = header + first + second;
    const auto room = r.free_space();
    std::copy(all.begin(), all.end(), room.begin());
    r.commit(all.size());

    // Two frames are already in the buffer, but they stay behind the HTTP header: until
    // start_frames() nothing past it is given out.
    EXPECT_FALSE(r.take_plain_data_frame());
    EXPECT_EQ(r.deliverable().size(), header.size());
    r.delivered(10);
    EXPECT_EQ(r.deliverable().size(), header.size() - 10);
    r.delivered(header.size() - 10);
    r.start_frames();
    EXPECT_EQ(r.deliverable().size(), first.size());
    r.delivered(3);
    EXPECT_EQ(r.deliverable().size(), first.size() - 3);
    EXPECT_FALSE(r.take_plain_data_frame());  // in the middle of a frame
    r.delivered(first.size() - 3);
    const auto frame = r.take_plain_data_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, "text");
    EXPECT_TRUE(r.deliverable().empty());
    // Everything has been consumed, so the whole capacity is free again, though the bytes read so
    // far once took up part of it.
    EXPECT_EQ(r.free_space().size(), FrameReader::default_capacity);
}

// Ways of cutting `total` bytes into reads: one read, equal cuts of many sizes,
// and alternating 1 and 13 bytes.
std::vector<std::vector<std::size_t>> cuttings(std::size_t total) {
    std::vector<std::vector<std::size_t>> out{{}};
    // Each size up to 16 is tried, where cuts often fall inside headers, then each seventh. For a
    // total of 40 that is 16 sizes and 14 more up to 114. These lists have more entries than there
    // are bytes in the total, enough even for one-byte reads.
    for (std::size_t size = 1; size <= total + 80; size += (size < 16 ? 1 : 7)) {
        out.push_back(std::vector<std::size_t>(total + 100, size));
    }
    std::vector<std::size_t> alternating;
    for (std::size_t i = 0; i < total + 100; ++i) {
        alternating.push_back(i % 2 == 0 ? 1 : 13);
    }
    out.push_back(alternating);
    return out;
}

TEST(WsFrameStream, ReadsWhatBeastAloneReadsHoweverTheBytesArriveInReads) {
    using enum DataKind;
    const std::string big(70000, 'B');
    struct Case {
        const char* name;
        std::string inbound;
        std::vector<Message> expected;
        bool closed_by_peer;  // else the stream just ends
    };
    // A failing case expects the messages ahead of the fault and none behind it. Fragments come
    // out joined, with the ping between them left out. The close payload 0x03e8 is status 1000,
    // the normal closure.
    const Case cases[] = {
        {"plain frames",
         make_frame(0x81, "one") + make_frame(0x82, std::string("\x00\xff", 2)) +
             make_frame(0x81, ""),
         {{Text, "one"}, {Binary, std::string("\x00\xff", 2)}, {Text, ""}},
         false},
        {"fragments with a ping between",
         make_frame(0x01, "fra") + make_frame(0x89, "p") + make_frame(0x80, "gment") +
             make_frame(0x8a, "") + make_frame(0x81, "after"),
         {{Text, "fragment"}, {Text, "after"}},
         false},
        {"64 KiB and more",
         make_frame(0x82, big) + make_frame(0x81, "after"),
         {{Binary, big}, {Text, "after"}},
         false},
        {"length not in its shortest form fails",
         make_frame(0x81, "ok") + make_frame(0x81, "padded", LengthForm::Bits16),
         {{Text, "ok"}},
         false},
        {"close frame ends the reading",
         make_frame(0x81, "a") + make_frame(0x88, "\x03\xe8") + make_frame(0x81, "never"),
         {{Text, "a"}},
         true},
        {"invalid UTF-8 fails",
         make_frame(0x81, "ok") + make_frame(0x81, "\xff") + make_frame(0x81, "x"),
         {{Text, "ok"}},
         false},
        {"masked frame fails",
         make_frame(0x81, "ok") + make_frame(0x81, "m", LengthForm::Shortest, Masking::Masked),
         {{Text, "ok"}},
         false},
        {"frame cut by the end of the stream",
         make_frame(0x81, "ok") + make_frame(0x81, "cut").substr(0, 3),
         {{Text, "ok"}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Beast alone, with the bytes uncut, sets the standard. It is checked against the written
        // expectation first, so that the comparison below cannot pass with both sides wrong in the
        // same way.
        const Transcript beast = read_all(Layer::BeastOnly, c.inbound, {});
        ASSERT_TRUE(beast.handshake_ok);
        EXPECT_EQ(beast.messages, c.expected);
        // A close frame from the peer ends the reading with this one code; a fault or the bare end
        // of the stream gives another.
        EXPECT_EQ(beast.end == boost::beast::websocket::error::closed, c.closed_by_peer)
            << beast.end.message();
        // Long inputs use the cuttings for 40 bytes. For the 70000-byte case a full set would be
        // about ten thousand lists of over 70000 entries each.
        for (const auto& cuts : cuttings(c.inbound.size() < 200 ? c.inbound.size() : 40)) {
            const Transcript layered = read_all(Layer::FrameReader, c.inbound, cuts);
            ASSERT_TRUE(reads_alike(layered, beast)) << "cut into " << (cuts.empty() ? 0 : cuts[0])
                                                     << " bytes: " << layered.end.message();
        }
    }
}

}  // namespace
}  // namespace varnex::test
