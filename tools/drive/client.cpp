/*
 * Drives a running program over a Unix stream socket, one JSON line per request and one per reply.
 * The operations, from eval to windows, build a small JSON object and pass it to request, which
 * unwraps the reply that exchange obtains from exchange_all, where all the socket traffic happens.
 * Lines carry no identifiers, so replies are matched to requests by order alone. A transport
 * failure or malformed reply therefore closes the connection, while an error reply leaves it
 * usable. Calls share the descriptor and the read buffer without locking, so one client serves one
 * thread at a time.
 */
#include "tools/drive/client.hpp"

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace varnex::drive {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto connect_retry = 50ms;
constexpr auto poll_interval = 50ms;

// Reads errno, so call it before anything else that could overwrite the failure.
std::string system_error(const char* what) {
    return fmt::format("{}: {}", what, std::strerror(errno));
}

// Clamped at zero because poll takes a negative timeout as "wait forever". With the deadline past,
// poll still checks once without blocking.
int millis_left(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until `fd` is ready for `events`; false at the deadline.
Result<bool> wait_ready(int fd, short events, Clock::time_point deadline) {
    // The remaining time is computed anew on each pass, so repeated signals cannot extend the
    // wait.
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, millis_left(deadline));
        // Also true for a hang-up or socket error, which poll reports unasked; the send or recv
        // that follows then reveals the cause.
        if (n > 0) {
            return true;
        }
        if (n == 0) {
            return false;
        }
        if (errno != EINTR) {
            return make_error(system_error("poll"));
        }
    }
}

}  // namespace

Result<Client> Client::connect(const std::filesystem::path& socket,
                               std::chrono::milliseconds wait) {
    const std::string path = socket.string();
    sockaddr_un address{};
    // The path must leave room for its terminating null: with a 108-byte sun_path, 107 characters
    // is the longest accepted.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        return make_error(fmt::format("socket path \"{}\" is empty or too long", path));
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const auto deadline = Clock::now() + wait;
    for (;;) {
        // Each attempt gets a new socket, as the previous one was closed after its failure.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return make_error(system_error("socket"));
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            return Client(fd);
        }
        // Saved before close, which may change errno.
        const int failure = errno;
        ::close(fd);
        // Not there yet, or there but not yet listening: the program is starting.
        const bool starting = failure == ENOENT || failure == ECONNREFUSED || failure == EAGAIN;
        // Gives up when another pause would overrun the deadline. With a wait of 120 ms, attempts
        // fall near 0, 50 and 100 ms, and the last fails because 150 exceeds 120. Even a zero wait
        // gets one attempt.
        if (!starting || Clock::now() + connect_retry > deadline) {
            return make_error(
                fmt::format("cannot connect to {}: {}", path, std::strerror(failure)));
        }
        std::this_thread::sleep_for(connect_retry);
    }
}

Client::Client(Client&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      reply_timeout_(other.reply_timeout_) {}

Client& Client::operator=(Client&& other) noexcept {
    if (this != &other) {
        disconnect();
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
        reply_timeout_ = other.reply_timeout_;
    }
    return *this;
}

Client::~Client() {
    disconnect();
}

// Can be called repeatedly: once fd_ is -1 nothing is closed again, which matters because the
// system may have reused the number for another file.
void Client::disconnect() {
    if (fd_ >= 0) {
        ::close(std::exchange(fd_, -1));
    }
    buffer_.clear();
}

Result<std::vector<json::object>> Client::exchange_all(const std::vector<json::object>& reqs) {
    if (fd_ < 0) {
        return make_error("not connected");
    }
    // One deadline covers the whole batch, sending and all replies together; it does not restart
    // for each reply.
    const auto deadline = Clock::now() + reply_timeout_;
    // After a failure a late reply could still arrive and be taken for the answer to the next
    // request, so the connection is dropped. The message is built before disconnect runs, while
    // errno is still intact.
    auto broken = [this](std::string why) -> Result<std::vector<json::object>> {
        disconnect();
        return make_error(std::move(why));
    };

    // All requests in one write: the program reads each next one as soon as it
    // has answered the last, with no round trip to this process in between.
    std::string line;
    for (const auto& req : reqs) {
        // A request's own "window" member wins over the client's setting. The others are copied,
        // since the caller's objects are const.
        if (!window_.empty() && !req.contains("window")) {
            json::object aimed = req;
            aimed["window"] = window_;
            line += json::serialize(aimed);
        } else {
            line += json::serialize(req);
        }
        // The serializer escapes line breaks inside strings, so this newline can only mean the end
        // of a request.
        line += '\n';
    }
    std::size_t sent = 0;
    while (sent < line.size()) {
        auto ready = wait_ready(fd_, POLLOUT, deadline);
        if (!ready) {
            return broken(ready.error().message);
        }
        if (!*ready) {
            return broken("timed out sending the request");
        }
        // May accept only part of the data, hence the running offset. MSG_NOSIGNAL turns a closed
        // peer into an error return instead of a SIGPIPE that would end this process.
        const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return broken(system_error("cannot send the request"));
        }
        sent += static_cast<std::size_t>(n);
    }

    std::vector<json::object> replies;
    while (replies.size() < reqs.size()) {
        // An earlier read may already have brought in this reply, in which case the socket isn't
        // touched.
        std::size_t end = buffer_.find('\n');
        while (end == std::string::npos) {
            auto ready = wait_ready(fd_, POLLIN, deadline);
            if (!ready) {
                return broken(ready.error().message);
            }
            if (!*ready) {
                return broken(fmt::format("no reply within {} ms", reply_timeout_.count()));
            }
            char chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    continue;
                }
                return broken(system_error("cannot read the reply"));
            }
            if (n == 0) {
                return broken("the program closed the connection");
            }
            const std::size_t old = buffer_.size();
            buffer_.append(chunk, static_cast<std::size_t>(n));
            // The older bytes are known to hold no newline, so only the new chunk is searched.
            end = buffer_.find('\n', old);
        }
        const std::string text = buffer_.substr(0, end);
        // Drops the line and its newline but keeps what follows: with {"ok":true} and the start of
        // another reply buffered, end is 11 and 12 bytes go.
        buffer_.erase(0, end + 1);

        boost::system::error_code ec;
        json::value reply = json::parse(text, ec);
        // Guarantees the "ok" member that request later looks up with at, which would throw if it
        // were absent.
        if (ec || !reply.is_object() || !reply.get_object().contains("ok")) {
            return broken(fmt::format("malformed reply: {}", text));
        }
        replies.push_back(std::move(reply.get_object()));
    }
    return replies;
}

Result<json::object> Client::exchange(const json::object& req) {
    auto replies = exchange_all({req});
    if (!replies) {
        return replies.error();
    }
    // One request yields exactly one reply on success, so front is valid.
    return std::move(replies->front());
}

Result<json::value> Client::request(const json::object& req) {
    auto reply = exchange(req);
    if (!reply) {
        return reply.error();
    }
    // Only the boolean true counts as success; an "ok" of 1 is handled as an error reply. A
    // success without "value" gives null.
    if (reply->at("ok") == json::value(true)) {
        const auto* value = reply->if_contains("value");
        return value != nullptr ? *value : json::value(nullptr);
    }
    const auto* error = reply->if_contains("error");
    // Without a string in "error", the whole reply becomes the message, so no detail is lost.
    return make_error(error != nullptr && error->is_string() ? std::string(error->get_string())
                                                             : json::serialize(*reply));
}

Result<void> Client::void_request(const json::object& req) {
    auto value = request(req);
    if (!value) {
        return value.error();
    }
    return {};
}

Result<json::value> Client::eval(const std::string& js) {
    return request({{"op", "eval"}, {"js", js}});
}

Result<void> Client::key(const std::string& name, const std::vector<std::string>& modifiers) {
    json::array mods;
    for (const auto& m : modifiers) {
        mods.emplace_back(m);
    }
    return void_request({{"op", "key"}, {"key", name}, {"modifiers", std::move(mods)}});
}

Result<void> Client::type(const std::string& text) {
    return void_request({{"op", "type"}, {"text", text}});
}

Result<void> Client::click(const std::string& selector) {
    return void_request({{"op", "click"}, {"selector", selector}});
}

Result<std::string> Client::title() {
    auto value = request({{"op", "title"}});
    if (!value) {
        return value.error();
    }
    if (!value->is_string()) {
        return make_error("the title reply is not a string");
    }
    // Error converts from a string too: name the value explicitly.
    return Result<std::string>(boost::system::in_place_value, value->get_string());
}

Result<void> Client::snapshot(const std::filesystem::path& png) {
    std::error_code ec;
    // Made absolute here because the receiving process may have a different working directory.
    const auto absolute = std::filesystem::absolute(png, ec);
    if (ec) {
        return make_error(fmt::format("{}: {}", png.string(), ec.message()));
    }
    return void_request({{"op", "snapshot"}, {"path", absolute.string()}});
}

Result<void> Client::crash_web_process(CrashScope scope) {
    return void_request(
        {{"op", "crash_web_process"}, {"this_window", scope == CrashScope::ThisWindow}});
}

Result<void> Client::resize(int width, int height) {
    return void_request({{"op", "resize"}, {"width", width}, {"height", height}});
}

Result<std::vector<std::string>> Client::windows() {
    auto value = request({{"op", "windows"}});
    if (!value) {
        return value.error();
    }
    std::vector<std::string> labels;
    // Lenient, unlike title: a value that is not an array gives an empty list, and entries that
    // are not strings are skipped.
    if (value->is_array()) {
        for (const auto& label : value->get_array()) {
            if (label.is_string()) {
                labels.emplace_back(label.get_string());
            }
        }
    }
    return labels;
}

Result<void> Client::wait_until(const std::string& js, std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    // The double negation turns truthy results, such as a found element, into the true tested
    // below. The parentheses make it cover the whole expression: for 0 || 5, a bare !!0 || 5 would
    // give 5, not true.
    const std::string condition = fmt::format("!!({})", js);
    std::string last_error;
    for (;;) {
        auto value = eval(condition);
        if (value && *value == json::value(true)) {
            return {};
        }
        // Tells a dead connection, where polling is pointless, from a script error, which leaves
        // the connection open. Only a failed eval can have closed it, so value holds an error
        // here.
        if (!connected()) {
            return value.error();
        }
        if (!value) {
            last_error = value.error().message;
        }
        // Checked after the eval, so the condition is tried at least once even with a zero wait. A
        // slow eval is bounded by the reply timeout, not by this deadline.
        if (Clock::now() + poll_interval > deadline) {
            return make_error(
                fmt::format("timed out after {} ms waiting for: {}{}", wait.count(), js,
                            last_error.empty() ? "" : " (last error: " + last_error + ")"));
        }
        // Nothing in the page signals the condition: poll again.
        std::this_thread::sleep_for(poll_interval);
    }
}

}  // namespace varnex::drive
