#include "common/sync/notify.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace kestrune::common::sync {

namespace asio = boost::asio;

// A channel of capacity one: a send into a full channel is a coalesced wake-up, and a
// pending receive is completed by posting to the waiter's executor, never inline.
struct Notify::Impl {
    explicit Impl(asio::any_io_executor executor) : channel(std::move(executor), 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

Notify::Notify(asio::any_io_executor executor) : impl_(std::make_unique<Impl>(std::move(executor))) {}

Notify::~Notify() = default;

void Notify::notify() { (void)impl_->channel.try_send(boost::system::error_code{}); }

asio::awaitable<void> Notify::wait() {
    auto [ec] = co_await impl_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
        // Once its only waiting receive is cancelled, Asio 1.81's channel refuses sends as
        // if it were full, though nothing is buffered, until the next receive: a raise in
        // that gap (a shutdown broadcast while a service loop goes round) would be lost.
        // The channel is put back, with a wake-up for the raise it may have refused.
        impl_->channel.reset();
        (void)impl_->channel.try_send(boost::system::error_code{});
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

}  // namespace kestrune::common::sync
