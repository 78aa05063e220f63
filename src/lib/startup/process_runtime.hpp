#pragma once

// The process's asynchronous runtime: one io_context run by one worker thread per
// processor (and by the thread that waits for the main task), and a separate pool for
// blocking work such as file reads.

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/errors/error.hpp"

namespace kestrune::lib::startup {

class Runtime {
public:
    // Starts the worker threads (one per usable processor, block_on's caller counted among
    // them) and the blocking pool; fails with the system's error when a thread cannot be made.
    [[nodiscard]] static common::errors::Result<std::unique_ptr<Runtime>> build();

    // Only build() makes one.
    struct Key {
    private:
        friend class Runtime;
        Key() = default;
    };
    Runtime(Key, unsigned workers, unsigned blocking_threads);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    [[nodiscard]] boost::asio::io_context& io_context() { return io_; }
    [[nodiscard]] boost::asio::any_io_executor blocking_pool() { return blocking_.get_executor(); }

    // Runs `task` on the runtime until it ends, the calling thread taking part, then shuts
    // the runtime down: whatever the task spawned is stopped with it. An exception that
    // escapes the task becomes its error.
    common::errors::Result<void> block_on(boost::asio::awaitable<common::errors::Result<void>> task);

private:
    void shut_down();

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    boost::asio::thread_pool blocking_;
    std::vector<std::thread> workers_;
};

}  // namespace kestrune::lib::startup
