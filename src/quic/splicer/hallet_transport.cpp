/*
 * Gives the transport its wait by returning the shared steady sleep's awaitable directly.
 */
#include "quic/splicer/hallet_transport.hpp"

#include "common/sync/sleep.hpp"

namespace kestrune::quic::splicer {

boost::asio::awaitable<void> HalletTransport::sleep(std::chrono::steady_clock::duration duration) {
    return common::sync::steady_sleep(duration);
}

}  // namespace kestrune::quic::splicer
