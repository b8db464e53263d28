#pragma once
// The options of one WebSocket connection (core/ws_stream.hpp): its time
// limits, keep-alive, read pause and closing wait. A header of its own below
// the connect, so that the connect's steps in core/ws/ take their options from
// here.

#include <chrono>

namespace varnex {

struct ConnectOptions {
    // Limit for the TCP connect, TLS handshake and WebSocket handshake together;
    // the closing handshake started by a close frame gets the same limit.
    std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(30);
    // TCP keep-alive on the connected socket: the only way to notice a peer
    // that vanished without closing (suspend, a dropped NAT flow, power loss),
    // since the client never sends pings and a quiet relay is no fault. After
    // `keepalive_idle` without traffic a probe goes out every
    // `keepalive_interval`; `keepalive_count` unanswered probes end the
    // connection, and the pending read fails with "Connection timed out".
    // Probes go out only while nothing sent awaits an acknowledgement; data
    // left unacknowledged for as long (TCP_USER_TIMEOUT of idle + interval x
    // count) ends the connection the same way. Whole seconds, each at least 1.
    std::chrono::seconds keepalive_idle{30};
    std::chrono::seconds keepalive_interval{10};
    int keepalive_count = 3;
    // While a read waits: a peer silent for `ping_after` is sent a ping frame
    // (every WebSocket peer answers one), and one that then sends nothing for
    // `ping_answer_within` is taken as gone: the read fails. A vanished peer
    // is so noticed within the two together, a quiet one never.
    std::chrono::steady_clock::duration ping_after = std::chrono::seconds(10);
    std::chrono::steady_clock::duration ping_answer_within = std::chrono::seconds(5);
    // A frame that has begun arriving must be complete within this, however
    // slowly its bytes trickle in; else the read fails.
    std::chrono::steady_clock::duration frame_limit = std::chrono::seconds(30);
    // Before a read that has to wait on the socket (no part of a frame in, no
    // TLS record held unread): at most this long, until a batch of bytes has
    // arrived, so that one wake-up (epoll_wait, recv) takes the messages that
    // come meanwhile instead of one each. A flood or a burst fills the batch at
    // once and is never slowed. Zero: no pause.
    std::chrono::steady_clock::duration read_pause{};
    // After a closing handshake (either side's close frame answered), how long
    // the peer gets to end the TCP connection before the client drops it. A
    // relay that stops reading but keeps its socket open would otherwise hold
    // the next connection back.
    std::chrono::steady_clock::duration close_wait = std::chrono::seconds(1);
};

}  // namespace varnex
