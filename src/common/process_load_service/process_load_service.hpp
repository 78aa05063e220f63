#pragma once

// The periodic process and host load sampler. For now it reads the processor count and
// waits for the shutdown message; the sampling comes with the throttling subsystem.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/config/config.hpp"
#include "common/errors/error.hpp"
#include "common/logging/log.hpp"
#include "common/signals/ctrl_message.hpp"

namespace kestrune::common::process_load_service {

class ProcessLoadService {
public:
    // Fails when the processor count cannot be read.
    static errors::Result<ProcessLoadService> create(std::shared_ptr<const config::Config> config,
                                                     signals::CtrlMessageStream ctrl);

    // Until `Shutdown` ("Shutdown received").
    static boost::asio::awaitable<errors::Result<void>> run(ProcessLoadService service, logging::Span span);

    [[nodiscard]] long processors() const { return processors_; }

private:
    ProcessLoadService(std::shared_ptr<const config::Config> config, signals::CtrlMessageStream ctrl, long processors)
        : config_(std::move(config)), ctrl_(std::move(ctrl)), processors_(processors) {}

    std::shared_ptr<const config::Config> config_;
    signals::CtrlMessageStream ctrl_;
    long processors_;
};

}  // namespace kestrune::common::process_load_service
