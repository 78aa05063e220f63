#pragma once

// What the acceptor, connector and congestion tests share: a configuration whose gateway
// section has a CA-signed identity for "localhost" and whose orbel section trusts that CA, an
// io_context registered as hallet's runtime, plain hallet client endpoints offering chosen
// ALPN ids, and a bounded drain of every endpoint at the end so that nothing outlives a test.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "../../../hallet/tests/endpoint/loopback.hpp"
#include "common/config/config.hpp"
#include "common/quic_tls_settings/quic_tls_settings.hpp"
#include "common/tls/system_root_tls_certificates.hpp"
#include "hallet/endpoint/endpoint.hpp"
#include "hallet/runtime/runtime.hpp"
#include "hallet/runtime/udp_state.hpp"
#include "hallet_proto/config.hpp"
#include "hallet_proto_tls/crypto/primitives.hpp"
#include "hallet_proto_tls/crypto/tls/quic_client_config.hpp"
#include "quic/hallet_binding/acceptor.hpp"
#include "support/temp_files.hpp"
#include "support/test_pki.hpp"

namespace kestrune::quic::hallet_binding::fixture {

namespace asio = boost::asio;

// A CA and a server certificate for "localhost" and 127.0.0.1, as PEM files.
class TestIdentity {
public:
    TestIdentity()
        : ca_(kestrune::testing::make_cert({.common_name = "test CA", .is_ca = true})),
          leaf_(kestrune::testing::make_cert(
              {.common_name = "localhost", .dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}}, &ca_)) {
        kestrune::testing::write_file(ca_path(), ca_.cert_pem(), 0644);
        kestrune::testing::write_file(cert_path(), leaf_.cert_pem() + ca_.cert_pem(), 0644);
        kestrune::testing::write_file(key_path(), leaf_.key_pem(), 0600);
    }

    [[nodiscard]] std::filesystem::path ca_path() const { return dir_ / "ca.pem"; }
    [[nodiscard]] std::filesystem::path cert_path() const { return dir_ / "server.pem"; }
    [[nodiscard]] std::filesystem::path key_path() const { return dir_ / "server.key"; }
    [[nodiscard]] std::filesystem::path missing_path() const { return dir_ / "missing.pem"; }

private:
    kestrune::testing::TempDir dir_;
    kestrune::testing::TestCert ca_;
    kestrune::testing::TestCert leaf_;
};

// The defaults of every section, with the identity above on the gateway section and its CA
// trusted by the orbel section; `change` adjusts the rest.
inline std::shared_ptr<const common::config::Config> make_config(
    const TestIdentity& identity, const std::function<void(common::config::Config&)>& change = {}) {
    (void)common::tls_root_certs::SystemRootTlsCertificates::process().init();
    auto parsed = common::config::Config::parse_from_str(
        "[gateway]\n[resolver]\nurl = \"https://resolver.example/api\"\n");
    EXPECT_TRUE(parsed.has_value()) << parsed.error().alternate();
    if (!parsed) return nullptr;
    auto config = std::make_shared<common::config::Config>(**parsed);
    config->gateway.identity_certificate_path = {identity.cert_path(), identity.key_path()};
    config->orbel.ca_file = identity.ca_path();
    if (change) change(*config);
    return config;
}

// What a test client accepts of the server's certificate.
enum class Trust : std::uint8_t { Anything, Nothing };

// The io_context of a test, registered as hallet's process runtime for its life. At the end
// it runs until no endpoint is left (at most 10 s), and every endpoint watched must have ended.
class QuicNet {
public:
    QuicNet() { ::hallet::runtime::set_default(io.get_executor()); }
    ~QuicNet() {
        // Endpoints run until their connections drained, and then leave the context without
        // work; the connector's endpoints have no handle here, so that is what is awaited.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        io.restart();
        while (std::chrono::steady_clock::now() < give_up) {
            if (io.run_one_for(std::chrono::milliseconds(10)) == 0 && io.stopped()) break;
        }
        for (const auto& endpoint : watched_) EXPECT_TRUE(endpoint.expired()) << "an endpoint did not end";
        ::hallet::runtime::clear_default();
    }
    QuicNet(const QuicNet&) = delete;
    QuicNet& operator=(const QuicNet&) = delete;

    template <class T>
    T run(asio::awaitable<T> coroutine, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return ::hallet::testing::run_bounded(io, std::move(coroutine), limit);
    }

    void watch(const ::hallet::endpoint::Endpoint& endpoint) { watched_.push_back(endpoint.shared()); }

    // A client endpoint on 127.0.0.1 whose connections offer `alpn` (in that order) and
    // trust any certificate, or none; on `runtime` (the process's when null).
    ::hallet::endpoint::Endpoint client(std::vector<std::string> alpn, Trust trust = Trust::Anything,
                                        std::shared_ptr<::hallet::runtime::Runtime> runtime = nullptr) {
        common::tls::QuicTlsClientSettings settings;
        settings.cipher_suites = {0x1301};
        settings.tls_versions = {0x0304};
        settings.alpn_protocols = std::move(alpn);
        settings.verify_server = trust == Trust::Nothing;
        settings.trust_anchors_der = std::make_shared<const common::tls::DerList>();
        hallet_proto::config::ClientConfig config(*hallet_proto_tls::crypto::tls::QuicClientConfig::try_from(settings));
        auto endpoint = *::hallet::endpoint::Endpoint::create(
            std::make_shared<hallet_proto::config::EndpointConfig>(
                hallet_proto_tls::crypto::primitives::HmacSha256Key::random()),
            nullptr, ::hallet::testing::bound_udp(), runtime ? runtime : ::hallet::runtime::default_runtime());
        endpoint.set_default_client_config(std::move(config));
        watch(endpoint);
        return endpoint;
    }

    // Declared first: endpoints register their sockets with it.
    asio::io_context io;

private:
    std::vector<std::weak_ptr<::hallet::endpoint::EndpointInner>> watched_;
};

// The transport parameters the peer of `connection` announced.
inline hallet_proto::transport_parameters::TransportParameters peer_parameters(
    const ::hallet::connection::Connection& connection) {
    std::lock_guard lock(connection.shared()->mutex);
    return connection.shared()->inner->peer_parameters;
}

// The code of a transport close, received or sent; none for any other end.
inline std::optional<std::uint64_t> transport_close_code(const ::hallet::connection::ConnectionError& error) {
    namespace events = hallet_proto::connection::events;
    if (const auto* closed = error.get<events::error::ConnectionClosed>()) return closed->frame.error_code.value;
    if (const auto* failed = error.get<events::error::TransportError>()) return failed->error.code.value;
    return std::nullopt;
}

// The kernel's system calls, except that every `n`th send is dropped as if the network had
// lost it (a batch of segments goes as a whole).
class DropEveryNthSend final : public ::hallet::runtime::SystemCalls {
public:
    explicit DropEveryNthSend(std::uint64_t n) : n_(n) {}
    long send_message(int fd, const ::msghdr& message) override {
        if (stopped_ || ++sends_ % n_ != 0) return SystemCalls::send_message(fd, message);
        long bytes = 0;
        for (std::size_t i = 0; i < message.msg_iovlen; ++i) bytes += static_cast<long>(message.msg_iov[i].iov_len);
        return bytes;
    }

    // Every send goes out from now on.
    void stop() { stopped_ = true; }

private:
    const std::uint64_t n_;
    std::atomic<std::uint64_t> sends_{0};
    std::atomic<bool> stopped_{false};
};

// 127.0.0.1 on an ephemeral port, bound the way start-up binds listen sockets.
inline common::config::SocketAddress loopback_any_port() { return {asio::ip::make_address("127.0.0.1"), 0}; }

// An acceptor over `endpoints` sockets on 127.0.0.1, on `runtime` (the process's when null),
// each endpoint watched by `net`.
inline HalletAcceptor make_acceptor(QuicNet& net, const common::config::Config& config, std::size_t endpoints = 1,
                                    std::shared_ptr<::hallet::runtime::Runtime> runtime = nullptr) {
    std::vector<UdpSocketFd> sockets;
    for (std::size_t i = 0; i < endpoints; ++i) {
        auto socket = HalletAcceptor::build_udp_socket(loopback_any_port());
        EXPECT_TRUE(socket.has_value());
        if (socket) sockets.push_back(std::move(*socket));
    }
    auto acceptor = HalletAcceptor::create(config, std::move(sockets), std::move(runtime));
    if (!acceptor || !*acceptor) throw std::runtime_error("cannot create the acceptor");
    for (const auto& endpoint : (*acceptor)->endpoints()) net.watch(endpoint.endpoint());
    return std::move(**acceptor);
}

// The listen address of endpoint `index`, as hallet takes it.
inline ::hallet::endpoint::SocketAddress listen_address(const HalletAcceptor& acceptor, std::size_t index = 0) {
    return from_udp_endpoint(acceptor.local_addresses()->at(index));
}

}  // namespace kestrune::quic::hallet_binding::fixture
