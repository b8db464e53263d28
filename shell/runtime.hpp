#pragma once
// The asynchronous runtime: one io_context run by a fixed set of worker
// threads. Command handlers and every task run on it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>
#include <vector>

namespace varnex {

class Runtime {
  public:
    explicit Runtime(unsigned threads);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime() { stop(); }

    boost::asio::any_io_executor executor() { return io_.get_executor(); }

    // Stops the io_context and joins the workers; pending work is abandoned.
    void stop();

  private:
    void work();

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> workers_;
};

}  // namespace varnex
