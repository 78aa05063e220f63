#pragma once

// The drivers that keep themselves alive, by execution context. An endpoint or connection
// driver holds a reference to itself while it has work that no user handle waits for: a
// connection in its closing or draining period, an endpoint that serves the connections of
// handles already released. That reference must not outlive the loop. Once the execution
// context shuts down (an io_context being destroyed), nothing runs a driver again: each
// driver still registered is stopped and gives its reference back, and what it kept alive
// goes with it. A closing connection has sent its CONNECTION_CLOSE already; one still open
// is dropped without a word, as a process that ends drops it.

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

namespace hallet::runtime {

class Driver {
public:
    // Called once, while the context shuts down and no thread runs it: the driver posts no
    // run any more and moves into `keep` its reference to itself and whatever it must not
    // destroy yet (operations parked on it). `keep` is released once every driver of the
    // context was stopped, so no driver is destroyed while another still waits to be.
    virtual void abandon(std::vector<std::shared_ptr<void>>& keep) = 0;

protected:
    Driver() = default;
    ~Driver() = default;
    Driver(const Driver&) = default;
    Driver& operator=(const Driver&) = default;
};

class DriverRegistry final : public boost::asio::execution_context::service {
public:
    static boost::asio::execution_context::id id;

    explicit DriverRegistry(boost::asio::execution_context& context);
    DriverRegistry(const DriverRegistry&) = delete;
    DriverRegistry& operator=(const DriverRegistry&) = delete;
    ~DriverRegistry() override = default;

    // The registry of the execution context `executor` submits to.
    [[nodiscard]] static DriverRegistry& of(const boost::asio::any_io_executor& executor);

    // False once the context has shut down: the driver must not hold itself then.
    [[nodiscard]] bool add(Driver& driver);
    void remove(Driver& driver);
    // Drivers holding themselves now.
    [[nodiscard]] std::size_t size() const;

private:
    void shutdown() override;

    mutable std::mutex mutex_;
    std::unordered_set<Driver*> drivers_;
    bool shut_down_ = false;
};

}  // namespace hallet::runtime
