/*
 * Wraps each of the gateway's services so that it runs in a named span and its end is logged in
 * one uniform way. Each wrapper makes a span, builds the component's body with a copy of it, and
 * passes both to `report_service_end`, which awaits the body, logs the outcome and hands the
 * result on. Two of the components have to be created first, which can fail, so small coroutines
 * join creation and run into one body. The wrappers share no state beyond the root span they
 * attach to.
 */
#include "lib/services.hpp"

#include "common/services/close_connection/close_connection_service.hpp"
#include "common/services/health_check/health_check.hpp"
#include "common/services/process_load_service/process_load_service.hpp"
#include "http/listener/tcp_listener.hpp"
#include "lib/log_target.hpp"
#include "quic/listener/quic_listener.hpp"

namespace kestrune::lib {

namespace asio = boost::asio;
using common::logging::Span;

// Reads the root span at the time of the call, so the root span must be set before a service is
// built for the new span to become its child.
Span service_span(std::string_view name) {
    return Span::create(common::logging::Level::Info, kLogTarget, name, {}, common::logging::root_span());
}

// Both parameters are taken by value because the coroutine keeps them across its suspension. As an
// awaitable of this kind starts only when awaited, dropping the returned one runs and logs
// nothing. An exception from the body, as opposed to an error result, passes through without a
// line.
asio::awaitable<ServiceResult> report_service_end(Span span, asio::awaitable<ServiceResult> body) {
    auto result = co_await std::move(body);
    if (result) {
        KLOG_INFO(span, "Ended");
    } else {
        // The message keeps the outermost text operators search for; the field gives the
        // causes below it (a key file's mode, a missing file), without which it is not actionable.
        const auto chain = result.error().alternate();
        // `chain` is a named local because the string view in the field does not own its text.
        KLOG_ERROR(span, {{"error_chain", std::string_view(chain)}}, "Ended with error: {}", result.error().display());
    }
    // Logging does not consume the error: the caller still gets it and decides what the end of
    // this service means.
    co_return result;
}

// The wrappers are not coroutines: each builds its body and hands both over as named
// values (g++ 12 destroys a prvalue argument of a coroutine twice).

asio::awaitable<ServiceResult> gateway_http(std::vector<asio::ip::tcp::acceptor> listeners,
                                            std::shared_ptr<const common::config::Config> config,
                                            common::signals::CtrlMessageStream ctrl,
                                            common::bus::NamedBus<std::string> close_bus,
                                            asio::any_io_executor blocking_pool) {
    auto span = service_span("HTTP");
    // The span is copied here and moved only in the return below, so the component's lines and the
    // closing line belong to the same span.
    auto body = http::listener::serve(std::move(listeners), std::move(config), std::move(ctrl), std::move(close_bus),
                                      span, std::move(blocking_pool));
    return report_service_end(std::move(span), std::move(body));
}

asio::awaitable<ServiceResult> gateway_quic(std::vector<quic::hallet_binding::UdpSocketFd> sockets,
                                            std::shared_ptr<const common::config::Config> config,
                                            common::signals::CtrlMessageStream ctrl,
                                            common::bus::NamedBus<std::string> close_bus,
                                            asio::any_io_executor blocking_pool) {
    auto span = service_span("QUIC");
    auto body = quic::listener::serve(std::move(sockets), std::move(config), std::move(ctrl), std::move(close_bus),
                                      span, std::move(blocking_pool));
    return report_service_end(std::move(span), std::move(body));
}

asio::awaitable<ServiceResult> health_service(std::optional<asio::ip::tcp::acceptor> listener,
                                              common::signals::CtrlMessageStream ctrl) {
    auto span = service_span("Health Service");
    // The optional listener is passed on as it is; whether there is one is not examined here.
    auto body = common::health_check::HealthService::serve(std::move(listener), std::move(ctrl), span);
    return report_service_end(std::move(span), std::move(body));
}

namespace {
asio::awaitable<ServiceResult> process_load_body(std::shared_ptr<const common::config::Config> config,
                                                 common::signals::CtrlMessageStream ctrl, Span span) {
    using common::process_load_service::ProcessLoadService;
    // Creation happens inside the coroutine, so it waits until the body is awaited, and its
    // failure becomes the body's result. `report_service_end` then logs it like an error during
    // the run.
    auto service = ProcessLoadService::create(std::move(config), std::move(ctrl));
    KESTRUNE_CO_TRY(service);
    co_return co_await ProcessLoadService::run(std::move(*service), std::move(span));
}

asio::awaitable<ServiceResult> close_connection_body(common::bus::CloseConnectionSender sender,
                                                     std::shared_ptr<const common::config::Config> config,
                                                     common::signals::CtrlMessageStream ctrl, Span span) {
    using common::close_connection::CloseConnectionService;
    auto service = CloseConnectionService::create(std::move(config), std::move(ctrl), std::move(sender));
    // Leaves before anything is served when creation failed; past this point the service holds a
    // value and can be moved from.
    KESTRUNE_CO_TRY(service);
    co_return co_await CloseConnectionService::serve(std::move(*service), std::move(span));
}
}  // namespace

asio::awaitable<ServiceResult> process_load_service(std::shared_ptr<const common::config::Config> config,
                                                    common::signals::CtrlMessageStream ctrl) {
    auto span = service_span("Process Load Service");
    // A coroutine call with named or moved arguments only: the configuration, the message stream
    // and a copy of the span are held by the body until it ends.
    auto body = process_load_body(std::move(config), std::move(ctrl), span);
    return report_service_end(std::move(span), std::move(body));
}

asio::awaitable<ServiceResult> close_connection_service(common::bus::CloseConnectionSender sender,
                                                        std::shared_ptr<const common::config::Config> config,
                                                        common::signals::CtrlMessageStream ctrl) {
    auto span = service_span("Close Connection Service");
    // The sender moves through to the service, so this wrapper keeps no copy of it once the body
    // is built.
    auto body = close_connection_body(std::move(sender), std::move(config), std::move(ctrl), span);
    return report_service_end(std::move(span), std::move(body));
}

}  // namespace kestrune::lib
