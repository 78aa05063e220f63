#pragma once

// The endpoint-event channel: connection drivers tell their endpoint what it must know
// (new ids wanted, an id retired, a reset token, the connection drained). Unbounded and
// multi-producer, with a lock of its own that is never held while another is taken, so a
// connection driver reaches its endpoint without the endpoint lock.

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

#include "hallet_proto/connection/events.hpp"
#include "hallet_proto/endpoint/endpoint.hpp"

namespace hallet::endpoint {

using ConnectionHandle = hallet_proto::endpoint::ConnectionHandle;
using EndpointEvent = hallet_proto::connection::EndpointEvent;

class EndpointEventQueue {
public:
    // `wake` runs (without the queue's lock) after every send: it kicks the endpoint driver.
    explicit EndpointEventQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

    void send(ConnectionHandle handle, EndpointEvent event) {
        {
            std::lock_guard lock(mutex_);
            events_.emplace_back(handle, std::move(event));
        }
        wake_();
    }

    [[nodiscard]] std::optional<std::pair<ConnectionHandle, EndpointEvent>> try_recv() {
        std::lock_guard lock(mutex_);
        if (events_.empty()) return std::nullopt;
        auto event = std::move(events_.front());
        events_.pop_front();
        return event;
    }

    [[nodiscard]] std::size_t size() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

private:
    mutable std::mutex mutex_;
    // Events are rare (a connection's identifiers, its end), and an idle endpoint holds none: a
    // list allocates per event, where a deque keeps a block from the start.
    std::list<std::pair<ConnectionHandle, EndpointEvent>> events_;
    std::function<void()> wake_;
};

}  // namespace hallet::endpoint
