#pragma once

// Test scaffolding of the stream relays: a client and a server, each joined to the gateway
// by its own in-memory connection, one stream between each peer and the gateway, and the
// peers' reads and writes as blocking steps of a test.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quic/relay/forwarding.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/fake_quic.hpp"
#include "support/fake_quic_steps.hpp"
#include "support/run_async.hpp"

namespace kestrune::quic::relay::testing_relay {

namespace asio = boost::asio;
namespace gw = common::gateway_errors;
using testing::fake_quic::Connection;
using testing::fake_quic::StreamReader;
using testing::fake_quic::StreamWriter;

using testing::fake_quic::Halves;

// A client and a server, each joined to the gateway by its own connection, with one stream
// opened by the client and its counterpart opened by the gateway towards the server. The
// gateway's four halves are relayed by splice_stream once start() is called.
class StreamRelay {
public:
    StreamRelay() {
        auto opened = testing::fake_quic::open_relayed_stream(io_, client_leg_.first, client_leg_.second,
                                                              server_leg_.first, server_leg_.second);
        client_ = std::move(opened.client);
        gateway_client_ = std::move(opened.gateway_client);
        gateway_server_ = std::move(opened.gateway_server);
        server_ = std::move(opened.server);
    }

    StreamRelay(const StreamRelay&) = delete;
    StreamRelay& operator=(const StreamRelay&) = delete;
    // A relay still running is cancelled, as its owner would.
    ~StreamRelay() {
        stop_.emit(asio::cancellation_type::terminal);
        testing::run_ready(io_);
    }

    // Runs `relay(*this)` (an awaitable RelayResult over the gateway's halves) until it ends.
    template <class Relay>
    void start_with(Relay relay) {
        asio::co_spawn(
            io_,
            [](StreamRelay* test, Relay run_relay) -> asio::awaitable<void> {
                test->result_.emplace(co_await run_relay(*test));
            }(this, std::move(relay)),
            asio::bind_cancellation_slot(stop_.slot(), asio::detached));
        testing::run_ready(io_);
    }

    void start(std::size_t buffer_size = 2048) {
        start_with([buffer_size](StreamRelay& test) {
            return splice_stream(test.gateway_client_->first, test.gateway_client_->second, test.gateway_server_->first,
                                 test.gateway_server_->second, buffer_size);
        });
    }

    void write(Halves& end, const std::string& text) { testing::fake_quic::write_text(io_, end, text); }
    void finish(Halves& end) { testing::fake_quic::finish_stream(io_, end); }
    std::string read_text(Halves& end, std::size_t n) { return testing::fake_quic::read_text(io_, end, n); }
    // How the stream towards `end` ended: "FIN", "RESET <code>" or "ERROR".
    std::string read_end(Halves& end) { return testing::fake_quic::read_end(io_, end); }
    // Whether `end` can still write: "OK", "STOP <code>" or "ERROR".
    std::string write_status(Halves& end) { return testing::fake_quic::write_status(io_, end); }

    Halves& peer(gw::Side side) { return side == gw::Side::ClientSide ? *client_ : *server_; }

    asio::io_context io_;
    asio::cancellation_signal stop_;
    testing::FakeMetricsRecorder metrics_;
    std::pair<Connection, Connection> client_leg_ = testing::fake_quic::connected_pair(io_.get_executor());
    std::pair<Connection, Connection> server_leg_ = testing::fake_quic::connected_pair(io_.get_executor());
    std::optional<Halves> client_, gateway_client_, gateway_server_, server_;
    std::optional<RelayResult> result_;
};

}  // namespace kestrune::quic::relay::testing_relay
