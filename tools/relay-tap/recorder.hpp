#pragma once
// Writes what a relay sends to a recording file: one JSON line per text frame,
// unchanged, with the time it was read and the URL path it came on, after a
// header line. varnex-relay-sim --replay serves such a file again.
//
//   {"format":"varnex-relay-recording","version":1,"feed":"l2","symbol":"ABAT",
//    "url":"ws://host:30083/api/ws/l2?api_key=***","start":"2026-01-02T10:31:00.123456Z"}
//   {"t_us":1520,"path":"/api/ws/l2","text":"{\"type\":\"depth\",...}"}
//
// "t_us" counts microseconds of a monotonic clock from "start". The header's
// URL has its user-info and every query value masked and no fragment; each
// line's "path" is the URL's path alone. Path segments are written as given:
// they name the endpoint. Nothing else in the file comes from the command line.
// The file is created afresh, readable by its owner only; an existing file or
// link at the name is never replaced.
//
// The reader only copies each frame into a buffer; a writer thread of the
// recorder turns them into lines and writes them, at least once a second, so
// that recording costs the client next to nothing.

#include "core/result.hpp"

#include <spdlog/fwd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace varnex {

inline constexpr std::string_view recording_format = "varnex-relay-recording";
inline constexpr int recording_version = 1;

// Which protocol the recorded connection spoke: the depth relay's or the band feed's.
enum class RecordedFeed : std::uint8_t { L2, Luld };

// What a recording holds of the URL connected to.
struct RecordedUrl {
    std::string masked;  // user-info as "***", every query value "***", no fragment
    std::string path;    // the path alone ("/" when it has none)
};

// nullopt when `url` does not parse as an absolute URL: then nothing in it can
// be told apart from a credential.
std::optional<RecordedUrl> recorded_url(std::string_view url);

class Recorder {
  public:
    // Creates the file (mode 0600; an existing file or link there is an error)
    // and writes the header line. `url` is the URL as connected to; only its
    // masked form reaches the file.
    static Result<std::unique_ptr<Recorder>> open(const std::filesystem::path& file,
                                                  RecordedFeed feed, std::string_view symbol,
                                                  std::string_view url);
    // finish(), its outcome ignored.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Hands one frame to the writer, timed now. From one thread at a time.
    void frame(std::string_view text);

    // Writes everything handed over and stops the writer; later frames are
    // dropped. Fails when any write failed (the recording ends at that write;
    // the writer also logs it when it happens).
    Result<void> finish();

    std::size_t frames() const { return frames_; }

  private:
    Recorder(int fd, std::string path);
    void write_loop();

    int fd_;
    std::shared_ptr<spdlog::logger> log_;
    std::string path_;  // the URL path written on every line, as a JSON string
    std::chrono::steady_clock::time_point start_;
    std::size_t frames_ = 0;

    std::mutex mutex_;
    std::condition_variable wake_;     // the writer: work, or the end
    std::condition_variable drained_;  // frame(): the writer took the pending frames
    std::string pending_;              // frames handed over: time, length, text, back to back
    bool finishing_ = false;
    std::optional<std::string> error_;  // the first failed write
    std::thread writer_;
};

}  // namespace varnex
