/*
 * Reads the number of online processors once at creation, then runs as a coroutine that ends when
 * the shutdown message arrives.
 */
#include "common/process_load_service/process_load_service.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kestrune::common::process_load_service {

namespace {
constexpr std::string_view kLogTarget = "kestrune_lib::common::process_load_service";
}

errors::Result<ProcessLoadService> ProcessLoadService::create(std::shared_ptr<const config::Config> config,
                                                              signals::CtrlMessageStream ctrl) {
    // sysconf may return -1 without setting errno, so a stale value must not pass for the cause.
    errno = 0;
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (processors < 1) {
        // A zero code would read as success, hence EINVAL when errno stayed clear.
        const int code = errno != 0 ? errno : EINVAL;
        return std::unexpected(errors::Error(std::error_code(code, std::system_category()))
                                   .context("Cannot read the number of processors"));
    }
    return ProcessLoadService(std::move(config), std::move(ctrl), processors);
}

// Taking the service by value keeps its control stream alive in the coroutine frame while it is
// suspended.
boost::asio::awaitable<errors::Result<void>> ProcessLoadService::run(ProcessLoadService service, logging::Span span) {
    co_await signals::wait_for_shutdown(service.ctrl_, span);
    KLOG_INFO(span, "Shutdown received");
    co_return errors::Result<void>{};
}

}  // namespace kestrune::common::process_load_service
