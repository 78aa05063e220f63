#pragma once

// How the in-memory streams of the benchmarks complete an operation: through the handler's
// own executor's queue (the stream's when it has none), as a socket's completion goes, so
// that a relay over them runs the same handlers as over a socket.

#include <cstddef>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace kestrune::bench {

template <class Handler, class Executor>
void post_completion(Handler handler, const Executor& stream_executor, std::size_t bytes) {
    auto executor = boost::asio::get_associated_executor(handler, stream_executor);
    boost::asio::post(executor, boost::asio::append(std::move(handler), boost::system::error_code{}, bytes));
}

}  // namespace kestrune::bench
