#include "shell/runtime.hpp"

#include "core/log.hpp"

#include <exception>

namespace varnex {

// Concurrency hint 1, whatever the number of workers: work that a handler starts (the
// next handler of a strand, a woken channel waiter, the completion of a read it began)
// stays queued on the worker that started it instead of waking another worker, and a
// worker that takes I/O events from the reactor does not wake another to take over the
// reactor. Work posted from outside the runtime (commands from the windows) still wakes an
// idle worker, so a command runs beside a busy session. Locking stays on: the hint only
// changes where work is queued. Measured under a 2,000 message/s feed with two workers: a
// hint of two woke the other worker twice per message (a futex and a reactor interrupt),
// and the program took 20 % of a core against 16 % with this hint.
Runtime::Runtime(unsigned threads) : io_(1), guard_(io_.get_executor()) {
    for (unsigned i = 0; i < threads; ++i) {
        workers_.emplace_back([this] { work(); });
    }
}

void Runtime::stop() {
    guard_.reset();
    io_.stop();
    for (auto& t : workers_) {
        if (t.joinable()) {
            t.join();
        }
    }
}

void Runtime::work() {
    for (;;) {
        try {
            io_.run();
            return;
        } catch (const std::exception& e) {
            // An exception escaping a task is a bug; the runtime keeps serving the others.
            logger(gui_target)->error("A task failed with an exception: {}", e.what());
        }
    }
}

}  // namespace varnex
