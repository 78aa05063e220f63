#include "hallet/runtime/drivers.hpp"

#include <utility>

#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/query.hpp>

namespace hallet::runtime {

namespace asio = boost::asio;

asio::execution_context::id DriverRegistry::id;

DriverRegistry::DriverRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

DriverRegistry& DriverRegistry::of(const asio::any_io_executor& executor) {
    auto& context = asio::query(executor, asio::execution::context_as<asio::execution_context&>);
    return asio::use_service<DriverRegistry>(context);
}

bool DriverRegistry::add(Driver& driver) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    drivers_.insert(&driver);
    return true;
}

void DriverRegistry::remove(Driver& driver) {
    std::lock_guard lock(mutex_);
    drivers_.erase(&driver);
}

std::size_t DriverRegistry::size() const {
    std::lock_guard lock(mutex_);
    return drivers_.size();
}

void DriverRegistry::shutdown() {
    std::unordered_set<Driver*> drivers;
    {
        std::lock_guard lock(mutex_);
        shut_down_ = true;
        drivers = std::exchange(drivers_, {});
    }
    // Each driver is still alive here: it held itself until its own `abandon`, and nothing is
    // destroyed before every one of them was stopped.
    std::vector<std::shared_ptr<void>> keep;
    for (Driver* driver : drivers) driver->abandon(keep);
    keep.clear();
}

}  // namespace hallet::runtime
