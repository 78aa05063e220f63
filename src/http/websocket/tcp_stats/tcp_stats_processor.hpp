#pragma once

// The sampling of a spliced connection's sockets, on the clock that paces it (the steady
// clock in the program, a manual one in tests).

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/gateway_errors/gateway_error.hpp"
#include "common/logging/log.hpp"
#include "common/sync/clock.hpp"
#include "common/sync/periodic.hpp"
#include "http/websocket/tcp_stats/linux_tcp_stats.hpp"
#include "http/websocket/tcp_stats/tcp_stats.hpp"

namespace kestrune::http::tcp_stats {

// The first sample waits this long: a connection that ends sooner has nothing to say.
inline constexpr std::chrono::seconds kFirstSampleDelay{10};

// What one socket's sampling needs: its period, its descriptor, its side and where its
// samples come from.
class TcpStatsProcessor {
public:
    // Samples `fd` through the kernel.
    TcpStatsProcessor(std::chrono::steady_clock::duration period, int fd, common::gateway_errors::Side side)
        : TcpStatsProcessor(period, fd, side, std::make_unique<linux_tcp_stats::LinuxTcpInfoCollector>()) {}
    TcpStatsProcessor(std::chrono::steady_clock::duration period, int fd, common::gateway_errors::Side side,
                      std::unique_ptr<TcpInfoCollector> collector)
        : period_(period), fd_(fd), side_(side), collector_(std::move(collector)) {}

private:
    friend class ConnectionStats;

    std::chrono::steady_clock::duration period_;
    int fd_;
    common::gateway_errors::Side side_;
    std::unique_ptr<TcpInfoCollector> collector_;
};

// The statistics of one connection's sockets. They read TCP_INFO of descriptors that the
// connection owns, and a descriptor closed while sampling goes on may already belong to
// another connection: the owner stops them before its sockets close.
//
// Each socket is sampled by a timer's callback on the connection's executor, not by a task:
// a relayed session idles for hours, and a task per socket would hold its frame, its
// cancellation state and a registry's bookkeeping all that time for one sample a period.
class ConnectionStats {
public:
    // The samples are paced by `clock`, and taken on `executor`.
    explicit ConnectionStats(boost::asio::any_io_executor executor, common::sync::Clock clock = {})
        : executor_(std::move(executor)), clock_(clock) {}
    ConnectionStats(const ConnectionStats&) = delete;
    ConnectionStats& operator=(const ConnectionStats&) = delete;
    ~ConnectionStats() { stop(); }

    // Samples `fd` once per `period`; nothing when statistics are off for its side.
    void start(std::optional<std::chrono::steady_clock::duration> period, int fd, common::gateway_errors::Side side,
               const common::logging::Span& parent) {
        if (period) start(TcpStatsProcessor(*period, fd, side), parent);
    }
    // Samples the socket kFirstSampleDelay after the start, then once a period (ticks missed
    // while the executor was busy are skipped), inside the INFO span "stats" with the field
    // side "client" or "server". A failed sample ends nothing.
    void start(TcpStatsProcessor processor, const common::logging::Span& parent) {
        const auto period = processor.period_;
        samplers_.emplace_back(executor_, clock_, period, clock_.now() + kFirstSampleDelay,
                               SocketSample(std::move(processor), parent));
    }

    // The sockets being sampled.
    [[nodiscard]] std::size_t running() const { return samplers_.size(); }

    // Stops every sampling at once: no sample is taken after it, even one whose tick has
    // come and waits for the executor.
    void stop() { samplers_.clear(); }

private:
    // One sample of one socket. Its span is made for each sample: an idle session holds the
    // parent's reference between samples, not a span of its own per socket.
    struct SocketSample {
        SocketSample(TcpStatsProcessor sampled, common::logging::Span session)
            : processor(std::move(sampled)), parent(std::move(session)) {}

        void operator()() {
            const auto span = common::logging::Span::create(common::logging::Level::Info, kLogTarget, "stats",
                                                            {{"side", std::nullopt}}, parent);
            span.record("side", processor.side_ == common::gateway_errors::Side::ClientSide ? "client" : "server");
            report_sample(*processor.collector_, processor.fd_, processor.side_, span);
        }

        TcpStatsProcessor processor;
        common::logging::Span parent;
    };

    boost::asio::any_io_executor executor_;
    common::sync::Clock clock_;
    std::vector<common::sync::Periodic<SocketSample>> samplers_;
};

}  // namespace kestrune::http::tcp_stats
