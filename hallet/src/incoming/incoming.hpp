#pragma once

// An undecided connection attempt as `Endpoint::accept` hands it out. Each decision consumes
// it; one released undecided is refused (CONNECTION_REFUSED), so no attempt lingers. While
// undecided it holds a user reference of its endpoint.

#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "hallet/connection/connection.hpp"
#include "hallet_proto/endpoint/endpoint.hpp"

namespace hallet::endpoint {
class EndpointInner;
}  // namespace hallet::endpoint

namespace hallet::incoming {

using ConnectionError = hallet_proto::connection::ConnectionError;
using SocketAddress = hallet_proto::token::SocketAddress;

struct RetryError;

class Incoming {
public:
    // Takes a user reference of `endpoint` counted already (under the endpoint lock).
    Incoming(std::shared_ptr<endpoint::EndpointInner> endpoint, hallet_proto::endpoint::Incoming attempt);
    Incoming(Incoming&& other) noexcept : state_(std::exchange(other.state_, std::nullopt)) {}
    Incoming& operator=(Incoming&& other) noexcept;
    ~Incoming();

    [[nodiscard]] std::expected<connection::Connecting, ConnectionError> accept() &&;
    void refuse() &&;
    // A Retry; an attempt whose address is validated already comes back inside the error,
    // still to be decided.
    [[nodiscard]] std::expected<void, RetryError> retry() &&;

    [[nodiscard]] bool remote_address_validated() const;
    [[nodiscard]] SocketAddress remote_address() const;

private:
    struct State {
        hallet_proto::endpoint::Incoming inner;
        std::shared_ptr<endpoint::EndpointInner> endpoint;
    };
    State take();

    std::optional<State> state_;
};

struct RetryError {
    Incoming incoming;
};

}  // namespace hallet::incoming
