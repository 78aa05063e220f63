#include "lib/startup/process_runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>

#include <boost/asio/co_spawn.hpp>

#include "hallet/runtime/runtime.hpp"

namespace kestrune::lib::startup {

namespace asio = boost::asio;
using common::errors::Error;
using common::errors::Result;

// With no worker besides block_on's caller, the context is told it runs on one thread: its
// scheduler then skips the wake-ups of other threads, and the connections skip their strands
// (their handlers cannot run at once anyway). Other threads may still post to it.
Runtime::Runtime(Key, unsigned workers, unsigned blocking_threads)
    : io_(workers == 0 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT),
      work_(asio::make_work_guard(io_)),
      blocking_(blocking_threads) {
    try {
        workers_.reserve(workers);
        for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
    } catch (...) {
        shut_down();
        throw;
    }
    // The QUIC endpoints (the listener's, and each connection's towards its server) run
    // on these workers.
    hallet::runtime::set_default(io_.get_executor());
}

Runtime::~Runtime() {
    shut_down();
    hallet::runtime::clear_default();
}

namespace {
// The processors this process may run on: a gateway pinned to one core runs one worker
// rather than one per core of the machine, all contending for that core.
unsigned usable_processors() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        return std::max(1U, static_cast<unsigned>(CPU_COUNT(&allowed)));
    }
    return std::max(1U, std::thread::hardware_concurrency());
}
}  // namespace

Result<std::unique_ptr<Runtime>> Runtime::build() {
    const unsigned processors = usable_processors();
    try {
        // block_on's caller runs the loop too, so one thread per processor is one worker fewer.
        return std::make_unique<Runtime>(Key{}, processors - 1, std::max(2U, processors));
    } catch (const std::system_error& e) {
        return std::unexpected(Error(e.code()));
    } catch (const std::exception& e) {
        return std::unexpected(Error(e.what()));
    }
}

Result<void> Runtime::block_on(asio::awaitable<Result<void>> task) {
    std::optional<Result<void>> outcome;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr thrown, Result<void> result) {
        if (thrown) {
            try {
                std::rethrow_exception(thrown);
            } catch (const std::exception& e) {
                outcome = std::unexpected(Error(e.what()));
            } catch (...) {
                outcome = std::unexpected(Error("the main task failed"));
            }
        } else {
            outcome = std::move(result);
        }
        io_.stop();
    });
    io_.run();
    shut_down();
    return outcome ? std::move(*outcome) : std::unexpected(Error("the main task did not finish"));
}

void Runtime::shut_down() {
    work_.reset();
    io_.stop();
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
    workers_.clear();
    blocking_.stop();
    blocking_.join();
}

}  // namespace kestrune::lib::startup
