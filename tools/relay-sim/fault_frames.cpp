// Frames of the fault modes: garbage no client may act on, and one oversized
// message.

#include "tools/relay-sim/messages.hpp"

#include <array>

namespace varnex::sim {

namespace {

// Each one is dropped by the relay protocol's rules: not JSON, not an object,
// a member missing or of the wrong kind, an unknown "type", a snapshot without
// arrays. The binary frame would delete a row if it were read as text.
constexpr std::array<GarbageFrame, 15> l2_garbage{{
    {"this is not JSON"},
    {R"({"type":"depth","position":)"},
    {R"([{"type":"depth","position":0,"operation":2,"side":"bid","price":1,"size":1}])"},
    {R"("depth")"},
    {R"({"type":"depth","position":"3","operation":0,"side":"bid","price":1.5,"size":100})"},
    {R"({"type":"depth","position":3,"operation":0,"side":"bid","price":1.5,"size":100.5})"},
    {R"({"type":"depth","position":1,"operation":0,"side":"bid","price":1.5})"},
    {R"({"type":"trade","time":93000,"price":1.5,"size":100})"},
    {R"({"type":"rt_volume","total_volume":"lots","vwap":1.5})"},
    {R"({"type":"contract_info","long_name":"Wrong Shape Inc"})"},
    {R"({"type":"snapshot","bids":5,"asks":{"position":1,"price":1.5,"size":100}})"},
    {R"({"type":7,"position":0})"},
    {"{}"},
    {R"({"type":"DEPTH","position":0,"operation":2,"side":"bid","price":1,"size":1})"},
    {R"({"type":"depth","position":0,"operation":2,"side":"bid","price":1,"size":1})", true},
}};

// Each one is ignored by the band protocol's rules; a band read from any of
// them would show limits of 999.99 and 0.01.
constexpr std::array<GarbageFrame, 8> luld_garbage{{
    {"not JSON either"},
    {R"({"type":"Luld","data":)"},
    {R"(["Luld",{"symbol":"ABAT","limit_up":999.99,"limit_down":0.01}])"},
    {R"({"type":"Luld"})"},
    {R"({"type":"luld","data":{"symbol":"ABAT","limit_up":999.99,"limit_down":0.01}})"},
    {R"({"data":{"symbol":"ABAT","limit_up":999.99,"limit_down":0.01}})"},
    {R"({"type":5,"data":{"symbol":"ABAT","limit_up":999.99,"limit_down":0.01}})"},
    {R"({"type":"Luld","data":{"symbol":"ABAT","limit_up":999.99,"limit_down":0.01}})", true},
}};

}  // namespace

GarbageFrame l2_garbage_frame(std::uint64_t n) {
    return l2_garbage[n % l2_garbage.size()];
}

GarbageFrame luld_garbage_frame(std::uint64_t n) {
    return luld_garbage[n % luld_garbage.size()];
}

std::string oversized_message(std::size_t bytes) {
    constexpr std::string_view head = R"({"type":"oversized","padding":")";
    constexpr std::string_view tail = R"("})";
    std::string text(head);
    const std::size_t frame = head.size() + tail.size();
    text.append(bytes > frame ? bytes - frame : 0, 'x');
    text.append(tail);
    return text;
}

}  // namespace varnex::sim
