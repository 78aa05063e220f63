#include "common/accept_errors/accept_errors.hpp"

#include <cerrno>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrune::common::accept_errors {

namespace asio = boost::asio;

bool is_transient_accept_error(const boost::system::error_code& error) {
    if (error.category() != boost::system::system_category()) return false;
    switch (error.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
            return true;
        default:
            return false;
    }
}

asio::awaitable<void> pause_after_accept_failure(std::chrono::steady_clock::duration pause) {
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace kestrune::common::accept_errors
