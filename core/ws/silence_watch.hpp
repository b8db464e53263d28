#pragma once
// The watch over a read that waits on the peer (ConnectOptions: ping_after,
// ping_answer_within, frame_limit): a silent peer is sent a ping, one that
// then stays silent, or leaves a frame incomplete too long, is dropped by
// closing the socket, which fails the pending read. A quiet peer that answers
// is kept however long it is quiet.
// Include only from core/ws_stream.cpp (see core/ws/streams.hpp).

#include "core/ws/connect_options.hpp"
#include "core/ws/streams.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/system/error_code.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace varnex::ws {

// Used from the connection's one task; `ws` must outlive the watch.
class SilenceWatch {
  public:
    using clock = std::chrono::steady_clock;

    SilenceWatch(const boost::asio::any_io_executor& ex, AnyWs& ws, const ConnectOptions& options)
        : ws_(ws),
          ping_after_(options.ping_after),
          ping_answer_within_(options.ping_answer_within),
          frame_limit_(options.frame_limit),
          timer_(ex) {}
    SilenceWatch(const SilenceWatch&) = delete;
    SilenceWatch& operator=(const SilenceWatch&) = delete;
    ~SilenceWatch() { handle_->watch = nullptr; }

    // A read starts waiting on the peer.
    void start();
    // The read is over; the timer stays armed for the next one.
    void stop() { watching_ = false; }
    // Why the watch closed the socket; empty while it has not.
    const std::string& dropped_why() const { return dropped_why_; }

  private:
    // The timer and ping handlers find the watch through this, cut when it goes.
    struct Handle {
        SilenceWatch* watch = nullptr;
    };
    // When bytes last arrived, and since when a frame has been incomplete.
    std::pair<clock::time_point, std::optional<clock::time_point>> peer_activity() const;
    void check();
    void schedule(clock::time_point when);
    // When there is something to check next (a ping due, its answer, a frame's limit).
    clock::time_point next_check() const;
    void drop(std::string why);

    AnyWs& ws_;
    clock::duration ping_after_;
    clock::duration ping_answer_within_;
    clock::duration frame_limit_;
    boost::asio::steady_timer timer_;
    std::shared_ptr<Handle> handle_ = std::make_shared<Handle>(Handle{this});
    bool watching_ = false;  // a read waits on the peer
    bool armed_ = false;     // the timer is set, for armed_for_
    clock::time_point armed_for_;
    std::optional<clock::time_point> ping_sent_;  // unanswered so far
    bool ping_in_progress_ = false;
    std::string dropped_why_;
};

// "15 s", "0.25 s": a duration as the log shows it.
inline std::string seconds_text(std::chrono::steady_clock::duration d) {
    return fmt::format("{:g} s", std::chrono::duration<double>(d).count());
}

// The timer is armed once and left armed between reads: re-arming it for every
// read cost a system call per message. A read re-arms it only when something
// is due earlier than it is set for.
inline void SilenceWatch::start() {
    watching_ = true;
    if (!armed_ || next_check() < armed_for_) {
        check();
    }
}

inline std::pair<SilenceWatch::clock::time_point, std::optional<SilenceWatch::clock::time_point>>
SilenceWatch::peer_activity() const {
    return std::visit(
        [](const auto& s) {
            return std::pair(s.next_layer().last_received(), s.next_layer().mid_frame_since());
        },
        ws_);
}

inline void SilenceWatch::schedule(clock::time_point when) {
    armed_ = true;
    armed_for_ = when;
    timer_.expires_at(when);
    timer_.async_wait([handle = handle_](const boost::system::error_code& ec) {
        if (ec || handle->watch == nullptr) {
            return;  // re-armed meanwhile, or the connection is gone
        }
        SilenceWatch& w = *handle->watch;
        w.armed_ = false;
        if (w.watching_) {
            w.check();
        } else {
            // Nothing waits on the peer (the reader is busy): look again later,
            // or when the next read starts.
            w.schedule(clock::now() + w.ping_after_);
        }
    });
}

inline SilenceWatch::clock::time_point SilenceWatch::next_check() const {
    const auto [last, mid_frame_since] = peer_activity();
    auto next =
        ping_sent_ && last < *ping_sent_ ? *ping_sent_ + ping_answer_within_ : last + ping_after_;
    if (mid_frame_since) {
        next = std::min(next, *mid_frame_since + frame_limit_);
    }
    return next;
}

inline void SilenceWatch::check() {
    const auto now = clock::now();
    const auto [last, mid_frame_since] = peer_activity();
    if (ping_sent_ && last >= *ping_sent_) {
        ping_sent_.reset();  // answered, or something else came
    }
    if (ping_sent_ && now - *ping_sent_ >= ping_answer_within_) {
        drop(fmt::format("nothing received for {}, not even the answer to a ping",
                         seconds_text(ping_after_ + ping_answer_within_)));
        return;
    }
    if (mid_frame_since && now - *mid_frame_since >= frame_limit_) {
        drop(fmt::format("a frame still incomplete after {}", seconds_text(frame_limit_)));
        return;
    }
    if (!ping_sent_ && now - last >= ping_after_) {
        ping_sent_ = now;
        if (!ping_in_progress_) {
            ping_in_progress_ = true;
            std::visit(
                [&](auto& s) {
                    s.async_ping({}, [handle = handle_](const boost::system::error_code&) {
                        if (handle->watch != nullptr) {
                            handle->watch->ping_in_progress_ = false;
                        }
                    });
                },
                ws_);
        }
    }
    schedule(next_check());
}

inline void SilenceWatch::drop(std::string why) {
    dropped_why_ = std::move(why);
    boost::system::error_code ignored;
    std::visit([&](auto& s) { boost::beast::get_lowest_layer(s).close(ignored); }, ws_);
}

}  // namespace varnex::ws
