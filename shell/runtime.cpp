#include "shell/runtime.hpp"

#include "core/log.hpp"

#include <exception>

namespace varnex {

Runtime::Runtime(unsigned threads) : io_(static_cast<int>(threads)), guard_(io_.get_executor()) {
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
