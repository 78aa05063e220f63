#include "common/sync/call_after.hpp"

#include <memory>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>

namespace kestrune::common::sync {

void call_after(const boost::asio::any_io_executor& executor, Clock clock, Duration duration,
                boost::asio::cancellation_slot stop, std::function<void()> on_expiry) {
    // The timer belongs to its own wait and goes with the wait's handler.
    auto timer = std::make_shared<Timer>(executor, clock);
    timer->expires_after(duration);
    auto& waited = *timer;
    waited.async_wait(boost::asio::bind_cancellation_slot(
        stop, [timer = std::move(timer), stop,
               on_expiry = std::move(on_expiry)](const boost::system::error_code& code) mutable {
            // The timer goes with this handler: nothing may reach it through the slot.
            stop.clear();
            if (!code) on_expiry();
        }));
}

}  // namespace kestrune::common::sync
