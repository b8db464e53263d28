#include "tools/relay-tap/recorder.hpp"

#include "core/relay_url.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/relay_protocol.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace varnex {

namespace {

// Frames are written out once this much is handed over (or a second has
// passed), so a fast relay costs one write per many frames.
constexpr std::size_t write_threshold = 256 * 1024;
// Handed over but not yet taken by the writer: the reader waits beyond this.
constexpr std::size_t backlog_limit = 64 * 1024 * 1024;

std::string utc_now_text() {
    const auto now = std::chrono::system_clock::now();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch());
    const std::time_t seconds = static_cast<std::time_t>(us.count() / 1'000'000);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long long>(us.count() % 1'000'000));
    return text;
}

Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return make_error(std::string("cannot write the recording: ") + std::strerror(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

std::optional<RecordedUrl> recorded_url(std::string_view url) {
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed) {
        return std::nullopt;
    }
    boost::urls::url masked(*parsed);
    if (masked.has_userinfo()) {
        masked.set_encoded_userinfo(api_key_mask);
    }
    masked.remove_fragment();
    if (masked.has_query()) {
        // Names stay, being what tells a reader which parameters there were; a
        // parameter without a value may itself be a token and goes whole.
        std::string query;
        for (const auto& param : parsed->encoded_params()) {
            if (param.key.empty() && !param.has_value) {
                continue;
            }
            if (!query.empty()) {
                query.push_back('&');
            }
            if (param.has_value) {
                query.append(param.key.data(), param.key.size());
                query.push_back('=');
            }
            query.append(api_key_mask);
        }
        masked.set_encoded_query(query);
    }
    std::string path(parsed->encoded_path());
    if (path.empty()) {
        path = "/";
    }
    return RecordedUrl{std::string(masked.buffer()), std::move(path)};
}

Result<std::unique_ptr<Recorder>> Recorder::open(const std::filesystem::path& file,
                                                 RecordedFeed feed, std::string_view symbol,
                                                 std::string_view url) {
    auto where = recorded_url(url);
    if (!where) {
        return make_error(
            "cannot record: the URL does not parse, so its credentials cannot be "
            "masked");
    }
    // O_EXCL also refuses a link at the name, dangling or not: a recording
    // never replaces a file, nor writes where a link points.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) {
            return make_error("cannot record to " + file.string() +
                              ": it already exists; a recording never replaces a file");
        }
        return make_error("cannot create " + file.string() + ": " + std::strerror(errno));
    }
    std::unique_ptr<Recorder> recorder(new Recorder(fd, where->path));
    JsonWriter w;
    w.begin_object();
    w.key("format");
    w.value(recording_format);
    w.key("version");
    w.value(std::int64_t{recording_version});
    w.key("feed");
    w.value(feed == RecordedFeed::L2 ? "l2" : "luld");
    w.key("symbol");
    w.value(symbol);
    w.key("url");
    w.value(where->masked);
    w.key("start");
    w.value(utc_now_text());
    w.end_object();
    std::string header = w.take();
    header.push_back('\n');
    // The header goes out at once: a file without it could not be replayed.
    auto written = write_all(fd, header);
    if (!written) {
        return make_error(written.error().message);
    }
    recorder->writer_ = std::thread([raw = recorder.get()] { raw->write_loop(); });
    return recorder;
}

Recorder::Recorder(int fd, std::string path)
    : fd_(fd), log_(logger("varnex_relay_tap")), start_(std::chrono::steady_clock::now()) {
    append_json_string(path_, path);
}

Recorder::~Recorder() {
    (void)finish();  // a failure was logged by the writer when it happened
    ::close(fd_);
}

void Recorder::frame(std::string_view text) {
    const std::int64_t at = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - start_)
                                .count();
    const auto length = static_cast<std::uint64_t>(text.size());
    std::unique_lock lock(mutex_);
    if (finishing_) {
        return;
    }
    // A writer that cannot keep up (a stalled disk) holds the reader back
    // rather than letting the buffer grow without bound.
    drained_.wait(lock, [&] { return pending_.size() < backlog_limit || finishing_; });
    const bool was_empty = pending_.empty();
    pending_.append(reinterpret_cast<const char*>(&at), sizeof at);
    pending_.append(reinterpret_cast<const char*>(&length), sizeof length);
    pending_.append(text);
    ++frames_;
    if (was_empty || pending_.size() >= write_threshold) {
        lock.unlock();
        wake_.notify_one();
    }
}

void Recorder::write_loop() {
    std::string frames;
    std::string lines;
    auto last_write = std::chrono::steady_clock::now();
    for (;;) {
        bool last = false;
        {
            std::unique_lock lock(mutex_);
            // Small amounts wait for more, but never past a second.
            wake_.wait_until(lock, last_write + std::chrono::seconds(1),
                             [&] { return finishing_ || pending_.size() >= write_threshold; });
            if (pending_.empty() && !finishing_) {
                // Quiet: the first frame to come is collected with those after
                // it for at most a second.
                wake_.wait(lock, [&] { return finishing_ || !pending_.empty(); });
                last_write = std::chrono::steady_clock::now();
                continue;
            }
            frames.swap(pending_);
            last = finishing_;
        }
        drained_.notify_all();
        lines.clear();
        for (std::size_t at = 0; at < frames.size();) {
            std::int64_t t_us = 0;
            std::uint64_t length = 0;
            std::memcpy(&t_us, frames.data() + at, sizeof t_us);
            std::memcpy(&length, frames.data() + at + sizeof t_us, sizeof length);
            at += sizeof t_us + sizeof length;
            lines += R"({"t_us":)";
            char digits[24];
            lines.append(digits, std::to_chars(digits, digits + sizeof digits, t_us).ptr);
            lines += R"(,"path":)";
            lines += path_;
            lines += R"(,"text":)";
            append_json_string(lines, std::string_view(frames.data() + at, length));
            lines += "}\n";
            at += length;
        }
        frames.clear();
        last_write = std::chrono::steady_clock::now();
        bool failed = false;
        {
            std::lock_guard lock(mutex_);
            failed = error_.has_value();
        }
        if (!failed) {
            auto written = write_all(fd_, lines);
            if (!written) {
                log_->error("{}; the recording ends here", written.error().message);
                std::lock_guard lock(mutex_);
                error_ = written.error().message;
            }
        }
        if (last) {
            return;
        }
    }
}

Result<void> Recorder::finish() {
    {
        std::lock_guard lock(mutex_);
        finishing_ = true;
    }
    wake_.notify_one();
    drained_.notify_all();
    if (writer_.joinable()) {
        writer_.join();
    }
    std::lock_guard lock(mutex_);
    if (error_) {
        return make_error(*error_);
    }
    return {};
}

}  // namespace varnex
