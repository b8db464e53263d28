#pragma once
// What the program's logic may know of its windows: it emits named events to a
// window's page and asks for a few operations on that window, through these
// interfaces only; each window has a port of its own. No GTK here, so app/ code is tested with a
// fake that records calls, and the shell implements them without app/ knowing it.

#include "core/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace varnex {

// How a window queues the events of one name while its page is behind or not
// listening yet, and what of them it keeps for a page that starts listening
// later (a late load, a reload).
enum class EventDelivery : std::uint8_t {
    // Each event carries state: a newer one of the same name supersedes it,
    // and the newest is never dropped; a late page gets the newest.
    State,
    // Only the newest matters: a newer event takes the place of one still
    // waiting, and no backlog limit counts it; a late page gets the newest.
    NewestOnly,
    // The one kind that may be dropped, oldest first, when the page falls
    // behind; a late page gets the newest `kept` (EventKind).
    Droppable,
};

// The delivery of the events named `name`, stated once by the program for all
// its windows; a name it does not declare is State and goes at once.
struct EventKind {
    std::string name;
    EventDelivery delivery = EventDelivery::State;
    std::size_t kept = 0;  // Droppable only
    // How long an event of this name may wait for one of a name without a
    // hold, to reach the page in the same delivery; zero: it goes at once.
    // Each delivery costs the page a script run of its own, however little it
    // carries, while an event that travels with another costs next to nothing.
    std::chrono::milliseconds hold{0};
};

// The event bridge towards the page.
class Emitter {
  public:
    virtual ~Emitter() = default;

    // Queues one event with its JSON payload for the port's window and returns at
    // once; callable from any thread. Events reach the page in the order they
    // were emitted, as their name's EventKind allows. Delivery is
    // fire-and-forget: a failure is never reported.
    virtual void emit(std::string_view event, std::string json) = 0;
};

enum class KeepAbove : std::uint8_t { No, Yes };

// Whether the window system lets the program keep a window above the others.
// GTK 3 can only under X11: a Wayland compositor stacks windows itself and
// offers clients no way to ask for it.
enum class KeepAboveSupport : std::uint8_t { Available, Unavailable };

// Operations on the one window the port belongs to. Callable from any
// coroutine: the operation is posted to the GTK main thread and the caller
// resumes on its own executor once it has run, so no worker thread is parked
// while the main loop is busy. Errors are texts meant for the page (a window
// that has closed, a closed application).
class WindowOps {
  public:
    virtual ~WindowOps() = default;

    // Whether the window is still open.
    virtual boost::asio::awaitable<bool> is_open() = 0;
    virtual boost::asio::awaitable<Result<void>> set_title(std::string title) = 0;
    // Where keep_above_support() is Unavailable this changes nothing and
    // succeeds; the shell says so in its log, once.
    virtual boost::asio::awaitable<Result<void>> set_always_on_top(KeepAbove keep_above) = 0;
    // What set_always_on_top can do here, fixed for the life of the program
    // (the display it runs on). Any thread, without waiting.
    virtual KeepAboveSupport keep_above_support() const = 0;
    // Asks the window to close, as its close button does. Closing the last
    // window ends the application.
    virtual boost::asio::awaitable<Result<void>> close() = 0;
};

// The shell as command handlers and tasks see it: the event bridge, the window
// operations and the runtime that runs commands and tasks. It carries no
// application state: whoever registers the commands and starts the tasks hands
// them the state they use.
class ShellPort : public Emitter, public WindowOps {
  public:
    // The executor of the asynchronous runtime (worker threads).
    virtual boost::asio::any_io_executor executor() = 0;
};

// Where a window is and how large, as the window system has it: the top-left
// corner of its frame on the screen, and the page's inner size in the page's
// own pixels (as at text scale 1).
struct WindowGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

// What a window needs to open: its label (the program's name for it, unique
// for the life of the program), its title, the page's inner size, where it
// goes, and whether it stays above the others. Everything else the page shows
// it asks the program for once it has loaded.
struct WindowRequest {
    std::string label;
    std::string title;
    int width = 0;
    int height = 0;
    // Top-left corner of the frame; none: the window system chooses. The
    // window layer moves a position off every monitor onto the nearest one.
    std::optional<std::pair<int, int>> position;
    KeepAbove keep_above = KeepAbove::No;
};

// The window layer as the program sees it: it opens windows when asked, each
// with a port of its own. Main thread only (the program's start and the hooks
// the window layer calls on its main thread).
class WindowHost {
  public:
    virtual ~WindowHost() = default;

    // Opens the window and starts loading its page; the window's port. Errors:
    // a label in use or empty, an invalid size.
    virtual Result<std::shared_ptr<ShellPort>> open_window(const WindowRequest& request) = 0;
    // The executor of the asynchronous runtime (worker threads).
    virtual boost::asio::any_io_executor executor() = 0;
};

}  // namespace varnex
