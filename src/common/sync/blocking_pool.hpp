#pragma once

// Blocking work (file reads, key generation) handed to the blocking pool from a task.

#include <exception>
#include <expected>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/errors/error.hpp"

namespace kestrune::common::sync {

// Runs `job` on `pool` and gives its value back to the caller on the caller's own
// executor. A job that cannot complete (it threw) gives an error whose root is the text
// of what stopped it.
template <class Job, class T = std::invoke_result_t<const Job&>>
boost::asio::awaitable<errors::Result<T>> run_blocking(boost::asio::any_io_executor pool, Job job) {
    try {
        auto body = [job = std::move(job)]() -> boost::asio::awaitable<T> { co_return job(); };
        co_return co_await boost::asio::co_spawn(pool, std::move(body), boost::asio::use_awaitable);
    } catch (const std::exception& e) {
        co_return errors::fail(e.what());
    }
}

}  // namespace kestrune::common::sync
