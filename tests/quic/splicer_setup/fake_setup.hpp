/*
 * Plays the dialling side of a QUIC set-up from a script instead of a network. A test fills a
 * ConnectorScript and shares it with a FakeConnector; connect records the call, then either fails
 * or hands out a FakeConnecting that carries the script for its address, and the handshake of that
 * attempt ends as scripted. The script stays shared, so the test can read the calls and add
 * servers between connects. FakeTransport bundles these types with the manual clock for code that
 * is templated on a transport.
 */
#pragma once

// The client phase's transport in memory: attempts whose ALPN and handshake a test
// scripts, and a connector whose addresses a test scripts (connect failure, handshake
// failure, silence, or a server reached over an in-memory connection whose far end the
// test keeps). Time is the manual clock's. Single-threaded tests only.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/config/config.hpp"
#include "common/gateway_errors/gateway_error.hpp"
#include "quic/splicer_setup/splicer.hpp"
#include "quic/transport/interfaces.hpp"
#include "support/fake_quic.hpp"
#include "support/manual_timer.hpp"

namespace kestrune::quic::splicer::testing_setup {

namespace gw = common::gateway_errors;
using testing::fake_quic::Connection;

// The side stays unset and the during-handshake flag false, also for the failures that handshake()
// returns.
inline GatewayError failure(gw::ErrorKind kind, std::string text) {
    return GatewayError(kind, std::nullopt, false, common::errors::Error(std::move(text)));
}

// What one attempt does when it is handshaken.
struct AttemptScript {
    enum class Ending { Connects, Fails, Silent };
    Ending ending = Ending::Connects;
    // Connects without a connection ends in the failure below. The handshake moves the connection
    // out, so one script serves one handshake.
    std::optional<Connection> connection;  // the gateway's end, for Connects
    std::string failure_text = "handshake failed";
};

class FakeConnecting {
public:
    using Connection = testing::fake_quic::Connection;

    FakeConnecting(boost::asio::ip::udp::endpoint local, boost::asio::ip::udp::endpoint remote,
                   transport::Outcome<std::optional<common::config::QuicZukAlpn>> alpn, AttemptScript script)
        : local_(local), remote_(remote), alpn_(std::move(alpn)), script_(std::move(script)) {}

    [[nodiscard]] const boost::asio::ip::udp::endpoint& local_address() const { return local_; }
    [[nodiscard]] boost::asio::ip::udp::endpoint remote_address() const { return remote_; }
    boost::asio::awaitable<transport::Outcome<std::optional<common::config::QuicZukAlpn>>> zuk_alpn() {
        if (!alpn_) {
            // A new error is built from the parts of the stored one, which stays in place for a
            // later call.
            co_return std::unexpected(GatewayError(alpn_.error().kind(), alpn_.error().side(),
                                                   alpn_.error().during_handshake(), alpn_.error().error()));
        }
        co_return *alpn_;
    }
    // Callable on an rvalue only, since it gives the connection away. The coroutine reads the
    // script through the object, which must therefore live until the await ends.
    boost::asio::awaitable<transport::Outcome<Connection>> handshake() && {
        if (script_.ending == AttemptScript::Ending::Silent) {
            // The year, 8760 hours, passes only if the test advances the manual clock that far;
            // the attempt then drops through to the failure at the end.
            co_await common::sync::sleep(testing::manual_clock(), std::chrono::hours(24 * 365));
        }
        if (script_.ending == AttemptScript::Ending::Connects && script_.connection) {
            co_return std::move(*script_.connection);
        }
        co_return std::unexpected(failure(gw::ConnectionClosed{gw::CloseReason::ErrorIO}, script_.failure_text));
    }

private:
    boost::asio::ip::udp::endpoint local_;
    boost::asio::ip::udp::endpoint remote_;
    transport::Outcome<std::optional<common::config::QuicZukAlpn>> alpn_;
    AttemptScript script_;
};

// One connect call as the connector saw it.
struct ConnectCall {
    boost::asio::ip::udp::endpoint address;
    std::string server_name;
    std::optional<common::config::QuicZukAlpn> alpn;
};

// The servers a connector reaches, by address; an unscripted address stays silent.
struct ConnectorScript {
    std::map<boost::asio::ip::udp::endpoint, AttemptScript> servers;
    // Looked up before `servers` and never used up: an address in both maps is refused each time.
    std::map<boost::asio::ip::udp::endpoint, std::string> connect_failures;
    // Kept in call order, with refused and silent attempts included.
    std::vector<ConnectCall> calls;
};

class FakeConnector {
public:
    using Connecting = FakeConnecting;

    explicit FakeConnector(std::shared_ptr<ConnectorScript> script) : script_(std::move(script)) {}

    boost::asio::awaitable<transport::Outcome<FakeConnecting>> connect(
        boost::asio::ip::udp::endpoint address, std::string server_name,
        std::optional<common::config::QuicZukAlpn> alpn) {
        script_->calls.push_back(ConnectCall{address, server_name, alpn});
        if (auto refused = script_->connect_failures.find(address); refused != script_->connect_failures.end()) {
            co_return std::unexpected(failure(gw::ConnectionClosed{gw::CloseReason::ErrorIO}, refused->second));
        }
        AttemptScript attempt{AttemptScript::Ending::Silent, std::nullopt, {}};
        if (auto found = script_->servers.find(address); found != script_->servers.end()) {
            // The entry is used up, so a second connect to the same address stays silent unless
            // the test adds another one.
            attempt = std::move(found->second);
            script_->servers.erase(found);
        }
        // The ALPN is a success without a value and the local address a default endpoint; a test
        // that needs others constructs FakeConnecting itself.
        co_return FakeConnecting({}, address, std::optional<common::config::QuicZukAlpn>{}, std::move(attempt));
    }

private:
    std::shared_ptr<ConnectorScript> script_;
};

// A mismatch with the transport concepts shows up here instead of deep inside the splicer
// templates.
static_assert(transport::QuicConnecting<FakeConnecting>);
static_assert(transport::QuicConnector<FakeConnector>);

// The in-memory transport on the manual clock.
struct FakeTransport {
    using Connection = testing::fake_quic::Connection;
    using Connecting = FakeConnecting;
    using Connector = FakeConnector;
    static common::sync::Clock clock() { return testing::manual_clock(); }
};
static_assert(SplicerTransport<FakeTransport>);

}  // namespace kestrune::quic::splicer::testing_setup
