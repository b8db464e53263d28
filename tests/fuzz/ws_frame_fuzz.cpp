// The frame layer under Beast: the bytes after the opening handshake, cut into
// reads at arbitrary points, read through the layer exactly as Beast alone
// reads them in one piece: the same messages, then the same end, but at a
// close frame the layer refuses (reads_alike). The input
// either gives those bytes as they are, or describes a stream of well-formed
// frames (data, fragmented, control, long lengths) so that reads go deep.

#include "tests/fuzz/check.hpp"
#include "tests/support/memory_stream.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace varnex::test;

INPUT_ONLY std::string payload_of(FuzzedDataProvider& in, bool text) {
    std::string p = in.ConsumeRandomLengthString(300);
    if (text && in.ConsumeIntegralInRange(0, 15) != 0) {
        for (char& c : p) {
            c = static_cast<char>(c & 0x7f);  // mostly valid UTF-8
        }
    }
    if (in.ConsumeIntegralInRange(0, 511) == 0) {
        p.append(70000, 'L');  // needs the 64-bit length
    }
    return p;
}

INPUT_ONLY LengthForm form_of(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 31)) {
        case 0:
            return LengthForm::Bits16;
        case 1:
            return LengthForm::Bits64;
        default:
            return LengthForm::Shortest;
    }
}

INPUT_ONLY std::string well_formed_stream(FuzzedDataProvider& in) {
    std::string out;
    out.reserve(std::min<std::size_t>(in.remaining_bytes() * 4, 160000));
    while (in.remaining_bytes() > 0 && out.size() < 150000) {
        const int kind = in.ConsumeIntegralInRange(0, 9);
        const bool masked = in.ConsumeIntegralInRange(0, 63) == 0;
        const Masking masking = masked ? Masking::Masked : Masking::None;
        switch (kind) {
            case 0:
            case 1:
            case 2: {
                const bool text = kind != 2;
                append_frame(out, text ? 0x81 : 0x82, payload_of(in, text), form_of(in), masking);
                break;
            }
            case 3:
            case 4: {
                const bool text = kind == 3;
                const int parts = in.ConsumeIntegralInRange(2, 4);
                for (int i = 0; i < parts; ++i) {
                    const std::uint8_t first = static_cast<std::uint8_t>(
                        (i == parts - 1 ? 0x80 : 0x00) | (i == 0 ? (text ? 0x01 : 0x02) : 0x00));
                    append_frame(out, first, payload_of(in, text), form_of(in), masking);
                    if (in.ConsumeBool()) {
                        append_frame(out, 0x89, in.ConsumeRandomLengthString(125));
                    }
                }
                break;
            }
            case 5:
            case 6:
                append_frame(out, kind == 5 ? 0x89 : 0x8a, in.ConsumeRandomLengthString(125),
                             LengthForm::Shortest, masking);
                break;
            case 7:
                append_frame(out, 0x88, in.ConsumeRandomLengthString(125));
                break;
            case 8:
                // A frame header byte of any kind (reserved bits, unknown opcodes).
                append_frame(out, in.ConsumeIntegral<std::uint8_t>(),
                             in.ConsumeRandomLengthString(130), form_of(in), masking);
                break;
            default:
                out += in.ConsumeRandomLengthString(16);  // stray bytes
                break;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const bool raw = in.ConsumeBool();
    std::vector<std::size_t> cuts(in.ConsumeIntegralInRange<std::size_t>(0, 24));
    for (auto& c : cuts) {
        c = in.ConsumeIntegralInRange<std::size_t>(1, in.ConsumeBool() ? 16 : 70000);
    }
    const std::string inbound = raw ? in.ConsumeRemainingBytesAsString() : well_formed_stream(in);

    const Transcript beast = read_all(Layer::BeastOnly, inbound, {});
    const Transcript layered = read_all(Layer::FrameReader, inbound, cuts);
    FUZZ_CHECK(beast.handshake_ok && layered.handshake_ok);
    FUZZ_CHECK(reads_alike(layered, beast));
    return 0;
}
