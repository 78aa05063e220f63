/*
 * Ends at once with success when there are no sockets, and otherwise holds them, without reading
 * from them, until a shutdown message arrives on `ctrl`.
 */
#include "quic/gateway/quic_gateway.hpp"

namespace kestrune::quic::gateway {

namespace {
constexpr std::string_view kLogTarget = "kestrune_lib::quic::gateway";
}

boost::asio::awaitable<common::errors::Result<void>> serve(std::vector<transport::hallet::UdpSocketFd> sockets,
                                                           std::shared_ptr<const common::config::Config> config,
                                                           common::signals::CtrlMessageStream ctrl,
                                                           common::bus::NamedBus<std::string> close_bus,
                                                           common::logging::Span span) {
    (void)config;
    (void)close_bus;
    if (sockets.empty()) {
        KLOG_INFO(span, "QUIC listening is disabled");
        co_return common::errors::Result<void>{};
    }
    KLOG_WARN(span, "QUIC is not served by this build");
    // `sockets` is a by-value parameter, so it lives in the coroutine's frame and stays bound
    // across this wait.
    co_await common::signals::wait_for_shutdown(ctrl, span);
    co_return common::errors::Result<void>{};
}

}  // namespace kestrune::quic::gateway
