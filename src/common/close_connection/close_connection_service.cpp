/*
 * Runs the close-connection service as a coroutine that either ends at once or waits for shutdown.
 * Whether a url is configured decides between the two, and both ways end in success.
 */
#include "common/close_connection/close_connection_service.hpp"

namespace kestrune::common::close_connection {

namespace {
constexpr std::string_view kLogTarget = "kestrune_lib::common::close_connection";
}

// Hands the three arguments over by move and has no failing path of its own.
errors::Result<CloseConnectionService> CloseConnectionService::create(std::shared_ptr<const config::Config> config,
                                                                      signals::CtrlMessageStream ctrl,
                                                                      bus::CloseConnectionSender sender) {
    return CloseConnectionService(std::move(config), std::move(ctrl), std::move(sender));
}

// The service is taken by value, so the coroutine frame owns the configuration pointer and the
// control stream for as long as the wait below is suspended.
boost::asio::awaitable<errors::Result<void>> CloseConnectionService::serve(CloseConnectionService service,
                                                                           logging::Span span) {
    KLOG_INFO(span, "Started");
    if (!service.config_->close_connection.url) {
        KLOG_INFO(span, "Close connection service disabled");
        co_return errors::Result<void>{};
    }
    co_await signals::wait_for_shutdown(service.ctrl_, span);
    KLOG_INFO(span, "Shutdown received");
    co_return errors::Result<void>{};
}

}  // namespace kestrune::common::close_connection
