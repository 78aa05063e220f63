#include "hallet/incoming/incoming.hpp"

#include <utility>

#include "common/logging/log.hpp"
#include "hallet/endpoint/endpoint.hpp"

namespace hallet::incoming {

namespace {
constexpr std::string_view kLogTarget = "hallet::incoming";
}  // namespace

Incoming::Incoming(std::shared_ptr<endpoint::EndpointInner> endpoint, hallet_proto::endpoint::Incoming attempt)
    : state_(State{std::move(attempt), std::move(endpoint)}) {}

Incoming& Incoming::operator=(Incoming&& other) noexcept {
    if (this != &other) {
        if (state_) std::move(*this).refuse();
        state_ = std::exchange(other.state_, std::nullopt);
    }
    return *this;
}

Incoming::~Incoming() {
    if (state_) std::move(*this).refuse();
}

Incoming::State Incoming::take() {
    if (!state_) KLOG_FATAL("an Incoming decided twice");
    State state = std::move(*state_);
    state_.reset();
    return state;
}

std::expected<connection::Connecting, ConnectionError> Incoming::accept() && {
    State state = take();
    connection::Locked<endpoint::EndpointInner> lock(*state.endpoint);
    auto accepted = state.endpoint->accept(std::move(state.inner), lock.deferred);
    state.endpoint->release_locked(lock.deferred);
    return accepted;
}

void Incoming::refuse() && {
    State state = take();
    connection::Locked<endpoint::EndpointInner> lock(*state.endpoint);
    state.endpoint->refuse(std::move(state.inner), lock.deferred);
    state.endpoint->release_locked(lock.deferred);
}

std::expected<void, RetryError> Incoming::retry() && {
    State state = take();
    std::optional<hallet_proto::endpoint::Incoming> back;
    {
        connection::Locked<endpoint::EndpointInner> lock(*state.endpoint);
        back = state.endpoint->retry(std::move(state.inner), lock.deferred);
        if (!back) state.endpoint->release_locked(lock.deferred);
    }
    // Handed back: the reference moves into the new Incoming unchanged.
    if (back) return std::unexpected(RetryError{Incoming(std::move(state.endpoint), std::move(*back))});
    return {};
}

bool Incoming::remote_address_validated() const {
    if (!state_) KLOG_FATAL("an Incoming used after its decision");
    return state_->inner.remote_address_validated();
}

SocketAddress Incoming::remote_address() const {
    if (!state_) KLOG_FATAL("an Incoming used after its decision");
    return state_->inner.remote_address();
}

}  // namespace hallet::incoming
