/*
 * Turns the workspace into JSON text and back, and keeps the file up to date from a background
 * thread. Loading goes from the read text through parse_workspace to window_of, which refuses the
 * whole file at the first bad member rather than repairing it. Saving formats the windows and
 * replaces the file. In WorkspaceWriter, changed() leaves the newest state in pending_, run()
 * takes it from there, and final() shuts both out before writing last. mutex_ guards that shared
 * state and write_mutex_ the file; where both are held, write_mutex_ is taken first.
 */
#include "app/workspace_file.hpp"

#include "app/private_file.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>

namespace varnex {

namespace json = boost::json;

namespace {

// The parser demands exactly this number, and its refusal text spells out the 1, so the two change
// together.
constexpr std::int64_t workspace_version = 1;

// `why` continues the log line "Workspace file PATH ...", so it has to start with a verb.
Error refused(std::string why) {
    return make_error(std::move(why));
}

// An integer member within [lo, hi].
Result<std::int64_t> bounded(const json::object& o, std::string_view name, std::int64_t lo,
                             std::int64_t hi) {
    const json::value* v = o.if_contains(name);
    if (v == nullptr) {
        return refused(fmt::format("has a window without \"{}\"", name));
    }
    // Only whole numbers pass: 760 parses as an int64, while 760.0 parses as a double and is
    // refused, as is null.
    if (!v->is_int64() || v->as_int64() < lo || v->as_int64() > hi) {
        return refused(fmt::format("has a window whose \"{}\" is out of range", name));
    }
    return v->as_int64();
}

Result<bool> flag(const json::object& o, std::string_view name) {
    const json::value* v = o.if_contains(name);
    if (v == nullptr || !v->is_bool()) {
        return refused(fmt::format("has a window whose \"{}\" is not true or false", name));
    }
    return v->as_bool();
}

Result<WorkspaceWindow> window_of(const json::value& value) {
    if (!value.is_object()) {
        return refused("has a window that is not an object");
    }
    const json::object& o = value.as_object();
    WorkspaceWindow w;
    // A missing symbol and a null one both mean no symbol, but an empty string is refused. The
    // limit counts bytes, not characters.
    if (const json::value* s = o.if_contains("symbol"); s != nullptr && !s->is_null()) {
        if (!s->is_string() || s->as_string().empty() ||
            s->as_string().size() > max_workspace_symbol_bytes) {
            return refused("has a window whose \"symbol\" is not a symbol");
        }
        w.symbol = std::string(s->as_string());
    }
    const json::value* x = o.if_contains("x");
    const json::value* y = o.if_contains("y");
    // Null and missing count alike here. With x 10 and y null, the comparison below is true
    // against false, and the window is refused.
    const bool placed = x != nullptr && !x->is_null();
    if (placed != (y != nullptr && !y->is_null())) {
        return refused("has a window with only one of \"x\" and \"y\"");
    }
    if (placed) {
        auto px = bounded(o, "x", -max_window_coordinate, max_window_coordinate);
        auto py = bounded(o, "y", -max_window_coordinate, max_window_coordinate);
        if (!px || !py) {
            return !px ? px.error() : py.error();
        }
        w.position = std::pair(static_cast<int>(*px), static_cast<int>(*py));
    }
    // Unlike the symbol and the place, these six are required: the defaults in WorkspaceWindow
    // never fill in for a missing one. When several are bad, the first in the order of the two
    // loops is reported.
    auto width = bounded(o, "width", min_window_extent, max_window_extent);
    auto height = bounded(o, "height", min_window_extent, max_window_extent);
    auto depth = bounded(o, "depth", 1, static_cast<std::int64_t>(max_workspace_depth));
    auto stats = flag(o, "stats_visible");
    auto aot = flag(o, "always_on_top");
    auto luld = flag(o, "luld_enabled");
    for (const Result<std::int64_t>* r : {&width, &height, &depth}) {
        if (!*r) {
            return r->error();
        }
    }
    for (const Result<bool>* r : {&stats, &aot, &luld}) {
        if (!*r) {
            return r->error();
        }
    }
    // The casts lose nothing: bounded() has held width and height to 100..16384 and depth to
    // 1..1000.
    w.width = static_cast<int>(*width);
    w.height = static_cast<int>(*height);
    w.depth = static_cast<std::size_t>(*depth);
    w.stats_visible = *stats;
    w.always_on_top = *aot;
    w.luld_enabled = *luld;
    return w;
}

// A UTF-8 path from an environment variable; nothing when unset, empty,
// relative (the XDG rule for its variables) or not UTF-8.
std::optional<std::filesystem::path> absolute_from_env(const char* name) {
    const char* value = std::getenv(name);
    // An empty value fails the '/' test too, since its first character is the terminator.
    if (value == nullptr || *value != '/' || !is_valid_utf8(value)) {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> workspace_path() {
    std::optional<std::filesystem::path> state = absolute_from_env("XDG_STATE_HOME");
    if (!state) {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0' || !is_valid_utf8(home)) {
            return std::nullopt;
        }
        state = std::filesystem::path(home) / ".local" / "state";
    }
    return *state / "orbenk" / "varnex-workspace.json";
}

std::string format_workspace(const Workspace& workspace) {
    json::array windows;
    for (const WorkspaceWindow& w : workspace.windows) {
        json::object o;
        o["symbol"] = w.symbol ? json::value(*w.symbol) : json::value(nullptr);
        o["x"] = w.position ? json::value(w.position->first) : json::value(nullptr);
        o["y"] = w.position ? json::value(w.position->second) : json::value(nullptr);
        o["width"] = w.width;
        o["height"] = w.height;
        // A size_t is stored as uint64, which bounded() would refuse; it passes only because
        // parsing the text again gives an int64.
        o["depth"] = w.depth;
        o["stats_visible"] = w.stats_visible;
        o["always_on_top"] = w.always_on_top;
        o["luld_enabled"] = w.luld_enabled;
        windows.push_back(std::move(o));
    }
    json::object top;
    top["version"] = workspace_version;
    top["windows"] = std::move(windows);
    return json::serialize(top) + "\n";
}

Result<ParsedWorkspace> parse_workspace(std::string_view text) {
    boost::system::error_code ec;
    // With an error code, bad syntax is reported instead of thrown. The newline that
    // format_workspace appends is accepted as trailing whitespace.
    const json::value top = json::parse(text, ec);
    if (ec) {
        return refused("is not JSON");
    }
    if (!top.is_object()) {
        return refused("is not an object");
    }
    const json::object& o = top.as_object();
    const json::value* version = o.if_contains("version");
    if (version == nullptr || !version->is_int64() || version->as_int64() != workspace_version) {
        return refused("is not of version 1");
    }
    const json::value* windows = o.if_contains("windows");
    if (windows == nullptr || !windows->is_array()) {
        return refused("has no list of windows");
    }
    const json::array& list = windows->as_array();
    if (list.empty()) {
        return refused("has no window");
    }
    if (list.size() > max_workspace_file_windows) {
        return refused(
            fmt::format("has {} windows, more than {}", list.size(), max_workspace_file_windows));
    }
    ParsedWorkspace parsed;
    parsed.windows_in_file = list.size();
    // Windows past the restore limit are still checked, so a bad 40th window refuses the file.
    // With 40 good ones, windows_in_file is 40 and 32 are kept.
    for (const json::value& value : list) {
        auto w = window_of(value);
        if (!w) {
            return w.error();
        }
        if (parsed.workspace.windows.size() < max_restored_windows) {
            parsed.workspace.windows.push_back(std::move(*w));
        }
    }
    return parsed;
}

Result<void> save_workspace_file(const std::filesystem::path& path, const Workspace& workspace) {
    return replace_private_file(path, format_workspace(workspace));
}

std::optional<Workspace> load_workspace_file(const std::filesystem::path& path) {
    auto log = logger(gui_target);
    // Three outcomes: an error, a success without text (no file), or the text.
    auto text = read_small_regular_file(path, max_workspace_bytes);
    if (text && !*text) {
        return std::nullopt;  // no workspace saved yet
    }
    // A read error becomes a failed parse, so both kinds of failure share the warning and the
    // rename below.
    Result<ParsedWorkspace> parsed =
        text ? parse_workspace(**text) : Result<ParsedWorkspace>(text.error());
    if (!parsed) {
        std::filesystem::path aside = path;
        aside += ".bad";
        std::error_code ec;
        // An earlier ".bad" file is replaced, so only the latest refused one is kept.
        std::filesystem::rename(path, aside, ec);
        if (ec) {
            log->warn("Workspace file {} {}; starting without it (cannot keep it aside: {})",
                      path.string(), parsed.error().message, ec.message());
        } else {
            log->warn("Workspace file {} {}; starting without it, kept as {}", path.string(),
                      parsed.error().message, aside.string());
        }
        return std::nullopt;
    }
    if (parsed->windows_in_file > parsed->workspace.windows.size()) {
        log->warn("Workspace file {} has {} windows; opening the first {}", path.string(),
                  parsed->windows_in_file, parsed->workspace.windows.size());
    }
    return std::move(parsed->workspace);
}

// thread_ is declared last in the class, so the mutexes, flags and pending_ exist before run()
// starts using them.
WorkspaceWriter::WorkspaceWriter(std::filesystem::path path, std::chrono::milliseconds min_gap)
    : path_(std::move(path)), min_gap_(min_gap), thread_([this] { run(); }) {}

WorkspaceWriter::~WorkspaceWriter() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that run() cannot miss it between testing its condition and going
        // to sleep. The lock must be gone before join(), because run() needs it to return.
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void WorkspaceWriter::changed(Workspace workspace) {
    {
        std::lock_guard lock(mutex_);
        if (finished_) {
            return;
        }
        // Replaces an unwritten state instead of queueing behind it.
        pending_ = std::move(workspace);
    }
    wake_.notify_all();
}

void WorkspaceWriter::final(Workspace workspace) {
    {
        std::lock_guard lock(mutex_);
        if (finished_) {
            return;
        }
        // Set before write() waits its turn: a thread write still queued then sees it and gives
        // up, and one already under way ends before the final state lands on top.
        finished_ = true;
        pending_.reset();
    }
    wake_.notify_all();
    write(workspace, Writer::Final);
}

std::size_t WorkspaceWriter::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

void WorkspaceWriter::write(const Workspace& workspace, Writer writer) {
    std::lock_guard writing(write_mutex_);
    if (writer == Writer::Thread) {
        // final() may have come while this write waited for its turn: after
        // the final write nothing is written.
        std::lock_guard lock(mutex_);
        if (finished_) {
            return;
        }
    }
    // A failed state is not put back in pending_, so a retry needs another changed(). The count
    // below includes failed saves.
    if (auto saved = save_workspace_file(path_, workspace); !saved) {
        logger(gui_target)
            ->warn("Cannot save the workspace to {}: {}", path_.string(), saved.error().message);
    }
    std::lock_guard lock(mutex_);
    ++writes_;
}

void WorkspaceWriter::run() {
    std::unique_lock lock(mutex_);
    std::optional<std::chrono::steady_clock::time_point> last_write;
    while (true) {
        // Example with a gap of 1 s: a write ends at 0 s and changes come at 0.2 s and 0.6 s; one
        // write follows at 1 s, holding the state of 0.6 s.
        wake_.wait(lock, [&] { return stopping_ || finished_ || pending_.has_value(); });
        if (stopping_ || finished_) {
            return;
        }
        // No closer than min_gap_ to the last write; the changes that come
        // during the wait are taken along.
        if (last_write && wake_.wait_until(lock, *last_write + min_gap_,
                                           [&] { return stopping_ || finished_; })) {
            // Reached only on stopping or finishing; a timeout gives false and goes on to the
            // write. New changes are not in the condition, so they do not cut the gap short.
            return;
        }
        // Still filled after the wait, since only final() empties it elsewhere and that returns
        // above.
        Workspace workspace = std::move(*pending_);
        // A moved-from optional still has a value; without the reset the loop would write an
        // emptied workspace next.
        pending_.reset();
        // write() locks mutex_ itself, so holding it here would deadlock; releasing it also keeps
        // changed() from waiting on the disk.
        lock.unlock();
        write(workspace, Writer::Thread);
        last_write = std::chrono::steady_clock::now();
        lock.lock();
    }
}

}  // namespace varnex
