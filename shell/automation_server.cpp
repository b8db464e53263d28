// The automation socket server: the listening socket and its file, the
// connections, and each connection's cycle of reading one request line,
// handing it on and writing its reply line.

#include "shell/automation_internal.hpp"

#include <fmt/format.h>
#include <gio/gunixsocketaddress.h>
#include <boost/json/serialize.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>

namespace varnex {

namespace automation {

namespace {

// One client connection. Async callbacks hold it by shared_ptr; once it is
// closed (or the server goes away) its context has no shell and nothing more
// is read, run or written.
struct Connection {
    ContextPtr context;
    ObjectPtr<GSocketConnection> socket;
    ObjectPtr<GDataInputStream> in;
    ObjectPtr<GCancellable> cancel;
    // Kept in the connection because the asynchronous write reads this memory directly; it must
    // stay unchanged until the write's callback runs.
    std::string outgoing;  // the reply being written
    std::function<void(Connection*)> on_closed;

    // Lets go of the input stream before the connection it reads from, and of the cancellable
    // last; the default reverse member order would release the cancellable first.
    ~Connection() {
        in.reset();
        socket.reset();
        cancel.reset();
    }

    bool open() const { return context->shell != nullptr; }

    void close() {
        if (!open()) {
            return;
        }
        context->shell = nullptr;
        g_cancellable_cancel(cancel.get());
        g_io_stream_close(G_IO_STREAM(socket.get()), nullptr, nullptr);
        if (on_closed) {
            std::exchange(on_closed, nullptr)(this);
        }
    }
};

using ConnectionPtr = std::shared_ptr<Connection>;

// A heap copy of the connection reference for a GAsyncReadyCallback's data.
gpointer hold(const ConnectionPtr& c) {
    return new ConnectionPtr(c);
}
// Frees the heap copy made by hold() and passes its reference on. GIO calls back once even for a
// cancelled operation, so each hold() is paired with one take().
ConnectionPtr take(gpointer data) {
    std::unique_ptr<ConnectionPtr> held(static_cast<ConnectionPtr*>(data));
    return std::move(*held);
}

void read_next(const ConnectionPtr& c);

// Sends {"ok":true,"value":...} or {"ok":false,"error":"..."} as one line. Serializing escapes
// line breaks inside strings, so the added newline is the only one and marks the end of the reply.
void write_reply(const ConnectionPtr& c, Result<json::value> outcome) {
    // The connection may have closed while the request ran; its outcome is then dropped.
    if (!c->open()) {
        return;
    }
    json::object reply;
    if (outcome) {
        reply["ok"] = true;
        reply["value"] = std::move(*outcome);
    } else {
        reply["ok"] = false;
        reply["error"] = outcome.error().message;
    }
    c->outgoing = json::serialize(reply);
    c->outgoing += '\n';
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(c->socket.get()));
    g_output_stream_write_all_async(
        out, c->outgoing.data(), c->outgoing.size(), G_PRIORITY_DEFAULT, c->cancel.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            ConnectionPtr c = take(data);
            ErrorPtr error;
            const bool written = g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result,
                                                                  nullptr, error.out());
            error.reset();
            // A failed write ends the connection, because the client may have received half a
            // line. If it was closed already, close() does nothing.
            if (!written || !c->open()) {
                c->close();
                return;
            }
            // The next line is read only once the whole reply is out, so replies keep the order of
            // the requests and `outgoing` is never overwritten during a write.
            read_next(c);
        },
        hold(c));
}

void read_next(const ConnectionPtr& c) {
    g_data_input_stream_read_line_async(
        c->in.get(), G_PRIORITY_DEFAULT, c->cancel.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            ConnectionPtr c = take(data);
            ErrorPtr error;
            gsize length = 0;
            TextPtr line(g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result,
                                                              &length, error.out()));
            error.reset();
            if (!line || !c->open()) {  // end of stream, an error, or shut down
                line.reset();
                c->close();
                return;
            }
            std::string text(line.get(), length);
            line.reset();
            handle_request(c->context, text, [c](Result<json::value> outcome) {
                write_reply(c, std::move(outcome));
            });
        },
        hold(c));
}

// True when `path` is a socket file that nobody accepts on (left by a program
// that was killed): it may be replaced. Anything else at the path stays.
bool dead_socket(const std::string& path) {
    // lstat does not follow links, so a symbolic link to a socket counts as something else and
    // stays.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies the terminating NUL too. There is no length check here: listen_on() must have refused
    // longer paths first.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Only a refused connection proves the socket dead. A successful one means a live server, and
    // another error, such as missing permission, proves nothing, so the file stays.
    const bool refused =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
        errno == ECONNREFUSED;
    ::close(fd);
    return refused;
}

}  // namespace

// From the bind on, the socket file is this function's own, and each later failure removes it
// again. On success the file is left for the caller to remove.
Result<ObjectPtr<GSocketService>> listen_on(const std::string& path) {
    using Listening = Result<ObjectPtr<GSocketService>>;
    // The array must also hold the NUL. On Linux it has 108 bytes, so a path of 107 passes, while
    // one of 108 is refused with the limit given as 107.
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        return make_error(
            fmt::format("the path is longer than {} bytes", sizeof(sockaddr_un::sun_path) - 1));
    }
    ErrorPtr error;
    // Adds GLib's message when a call has set one; a failed system call has none, so its reason
    // must already be in `what`.
    auto fail = [&error](std::string what) -> Listening {
        if (error) {
            what = fmt::format("{}: {}", what, error->message);
            error.reset();
        }
        return make_error(std::move(what));
    };
    // The listener takes its own reference later, so this one can end with the function; on a
    // failure it is the last and closes the socket.
    const ObjectPtr<GSocket> owned(g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM,
                                                G_SOCKET_PROTOCOL_DEFAULT, error.out()));
    if (!owned) {
        return fail("cannot make a socket");
    }
    GSocket* socket = owned.get();
    ObjectPtr<GSocketAddress> address(g_unix_socket_address_new(path.c_str()));
    if (dead_socket(path)) {
        ::unlink(path.c_str());
    }
    // Binding fails if a file is still at the path. That file belongs to someone else, so this
    // failure does not unlink it.
    const bool bound = g_socket_bind(socket, address.get(), FALSE, error.out());
    address.reset();
    if (!bound) {
        return fail("cannot bind");
    }
    // Not yet listening: nobody can connect before the mode is narrowed.
    if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) {
        // Copied before the unlink, which may change errno.
        const std::string why = std::strerror(errno);
        ::unlink(path.c_str());
        return fail(fmt::format("cannot set mode 0600: {}", why));
    }
    if (!g_socket_listen(socket, error.out())) {
        ::unlink(path.c_str());
        return fail("cannot listen");
    }
    ObjectPtr<GSocketService> service(g_socket_service_new());
    if (!g_socket_listener_add_socket(G_SOCKET_LISTENER(service.get()), socket, nullptr,
                                      error.out())) {
        service.reset();
        ::unlink(path.c_str());
        return fail("cannot accept");
    }
    return Listening(boost::system::in_place_value, std::move(service));
}

}  // namespace automation

using automation::Connection;
using automation::ConnectionPtr;

class Automation {
  public:
    Automation(GtkShell& shell, std::string path, ObjectPtr<GSocketService> service)
        : shell_(shell), path_(std::move(path)), service_(std::move(service)) {
        g_signal_connect(service_.get(), "incoming", G_CALLBACK(on_incoming), this);
        // run() leaves the process without destructors: remove the file when
        // the main loop ends.
        shutdown_handler_ =
            g_signal_connect(shell_.app.get(), "shutdown", G_CALLBACK(on_shutdown), this);
        g_socket_service_start(service_.get());
    }
    Automation(const Automation&) = delete;
    Automation& operator=(const Automation&) = delete;
    // If the application's shutdown signal came first, stop() does nothing here. The shell must
    // still exist, as its app is needed for the disconnect.
    ~Automation() {
        stop();
        g_signal_handler_disconnect(shell_.app.get(), shutdown_handler_);
        service_.reset();
    }

  private:
    static gboolean on_incoming(GSocketService*, GSocketConnection* socket, GObject*,
                                gpointer data) {
        auto* self = static_cast<Automation*>(data);
        auto c = std::make_shared<Connection>();
        c->context = std::make_shared<automation::ConnectionContext>(
            automation::ConnectionContext{&self->shell_});
        c->socket.reset(G_SOCKET_CONNECTION(g_object_ref(socket)));
        c->in.reset(g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(socket))));
        g_data_input_stream_set_newline_type(c->in.get(), G_DATA_STREAM_NEWLINE_TYPE_LF);
        c->cancel.reset(g_cancellable_new());
        c->on_closed = [self](Connection* gone) {
            std::erase_if(self->connections_, [gone](const auto& p) { return p.get() == gone; });
        };
        self->connections_.insert(c);
        automation::read_next(c);
        return TRUE;
    }

    static void on_shutdown(GApplication*, gpointer data) {
        static_cast<Automation*>(data)->stop();
    }

    void stop() {
        if (stopped_) {
            return;
        }
        stopped_ = true;
        g_socket_service_stop(service_.get());
        g_socket_listener_close(G_SOCKET_LISTENER(service_.get()));
        // The callbacks are cleared before closing, so no connection tries to remove itself from
        // the set during the loop.
        auto connections = std::move(connections_);
        for (const auto& c : connections) {
            c->on_closed = nullptr;
            c->close();
        }
        ::unlink(path_.c_str());
    }

    GtkShell& shell_;
    std::string path_;
    ObjectPtr<GSocketService> service_;
    gulong shutdown_handler_ = 0;
    bool stopped_ = false;
    // Holds one reference to each open connection; pending reads, writes and requests hold their
    // own.
    std::set<ConnectionPtr> connections_;
};

// Needs the complete class, so that the delete runs the destructor and with it stop().
void AutomationDeleter::operator()(Automation* a) const {
    delete a;
}

// `path` must be the one the service was bound to, since stop() unlinks it.
AutomationPtr automation::start_server(GtkShell& shell, std::string path,
                                       ObjectPtr<GSocketService> service) {
    return AutomationPtr(new Automation(shell, std::move(path), std::move(service)));
}

}  // namespace varnex
