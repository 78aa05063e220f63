// Feeds a server (or client-only) protocol endpoint a sequence of datagrams, each with its
// source, its arrival time and optionally a PROXY v2 prefix, all taken from the input, and
// carries out every decision the endpoint asks for: accept, refuse, retry or ignore a new
// attempt, and each connection's events back into the endpoint. Whatever arrives, the
// endpoint answers with at most a datagram no larger than the one that caused it (a server's
// handshake flight aside) and never grows past its limits.
//
// Input: one byte of endpoint flags (bit 0 PROXY v2 on, bit 1 client-only, bit 2 empty
// local ids), then records: flags (bits 0-1 source, bit 2 prefix a PROXY v2 header, bits
// 3-4 the decision for a new attempt, bit 5 a local IP, bits 6-7 ECN), milliseconds since
// the previous record, a big-endian 16-bit length and that many bytes.

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "common/logging/log.hpp"
#include "common/quic_tls_settings/quic_tls_settings.hpp"
#include "hallet_proto/cid_generator.hpp"
#include "hallet_proto/config.hpp"
#include "hallet_proto/endpoint/endpoint.hpp"
#include "hallet_proto_tls/crypto/primitives.hpp"
#include "hallet_proto_tls/crypto/tls/quic_server_config.hpp"

namespace {

using namespace hallet_proto;
using endpoint::ConnectionHandle;
using endpoint::Endpoint;
using token::SocketAddress;

constexpr std::size_t kMaxConnections = 4;
constexpr std::size_t kMaxTransmitsPerStep = 8;

// A throwaway self-signed P-256 certificate, made once: the server side needs one to start
// a session for an accepted attempt.
std::shared_ptr<const hallet_proto_tls::crypto::tls::QuicServerConfig> server_crypto() {
    static const std::shared_ptr<const hallet_proto_tls::crypto::tls::QuicServerConfig> crypto = [] {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        if (key == nullptr || cert == nullptr) std::abort();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, key);
        if (X509_sign(cert, key, EVP_sha256()) == 0) std::abort();
        unsigned char* der = nullptr;
        const int der_len = i2d_X509(cert, &der);
        PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
        unsigned char* pkcs8 = nullptr;
        const int pkcs8_len = i2d_PKCS8_PRIV_KEY_INFO(info, &pkcs8);
        if (der_len <= 0 || pkcs8_len <= 0) std::abort();
        kestrune::common::tls::QuicTlsServerSettings s;
        s.certificate_chain_der = {std::vector<std::uint8_t>(der, der + der_len)};
        s.private_key_pkcs8_der = kestrune::common::tls::WipedBytes(
            std::vector<std::uint8_t>(pkcs8, pkcs8 + pkcs8_len));
        s.cipher_suites = {0x1301};
        s.tls_versions = {0x0304};
        s.alpn_protocols = {"zuk/1.0"};
        OPENSSL_free(der);
        OPENSSL_free(pkcs8);
        PKCS8_PRIV_KEY_INFO_free(info);
        X509_free(cert);
        EVP_PKEY_free(key);
        auto made = hallet_proto_tls::crypto::tls::QuicServerConfig::try_from(s);
        if (!made) std::abort();
        return *made;
    }();
    return crypto;
}

// Every log line is formatted (a bad format argument shows) and thrown away.
class FormattingSink final : public kestrune::common::logging::LogSink {
public:
    [[nodiscard]] bool enabled(kestrune::common::logging::Level, std::string_view) const override { return true; }
    void write(const kestrune::common::logging::Event&) override {}
};

const std::array<SocketAddress, 4> kSources{
    SocketAddress::v4({192, 0, 2, 1}, 4433),
    SocketAddress::v4({192, 0, 2, 1}, 4434),
    SocketAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 4433),
    SocketAddress::v4({198, 51, 100, 7}, 443),
};

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
    bool empty() const { return at_ >= data_.size(); }
    std::uint8_t u8() { return at_ < data_.size() ? data_[at_++] : 0; }
    std::span<const std::uint8_t> take(std::size_t n) {
        n = std::min(n, data_.size() - at_);
        const auto out = data_.subspan(at_, n);
        at_ += n;
        return out;
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        kestrune::common::logging::set_sink(std::make_shared<FormattingSink>());
        return true;
    }();
    (void)quiet;
    Reader in({data, size});
    const std::uint8_t setup = in.u8();
    auto config = std::make_shared<config::EndpointConfig>(
        std::make_shared<hallet_proto_tls::crypto::primitives::HmacSha256Key>(std::vector<std::uint8_t>(32, 0x5e)));
    const std::size_t cid_len = (setup & 4) != 0 ? 0 : 8;
    config->cid_generator_factory(
        [cid_len] { return std::make_unique<cid_generator::RandomConnectionIdGenerator>(cid_len); });
    std::shared_ptr<config::ServerConfig> server;
    if ((setup & 2) == 0) {
        server = std::make_shared<config::ServerConfig>(
            server_crypto(),
            std::make_shared<hallet_proto_tls::crypto::primitives::HkdfTokenKey>(std::vector<std::uint8_t>(32, 0x6b)));
        server->ppv2_enabled((setup & 1) != 0);
    }
    Endpoint::Seed seed{};
    seed.fill(0x17);
    Endpoint endpoint(config, server, false, seed);
    auto wall = std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000));
    endpoint.set_wall_clock([&wall] { return wall; });

    std::map<std::size_t, std::unique_ptr<connection::Connection>> connections;
    util::Instant now = util::Instant::from_nanos(1'000'000'000);
    util::BytesMut buf;
    std::vector<endpoint::Incoming> undecided;

    while (!in.empty()) {
        const std::uint8_t flags = in.u8();
        const auto delta = util::Duration::from_millis(in.u8());
        now += delta;
        wall += std::chrono::seconds(delta.as_secs());
        const std::size_t len = std::size_t{in.u8()} << 8 | in.u8();
        const auto payload = in.take(len);

        util::BytesMut datagram;
        if ((flags & 4) != 0) {
            // A valid header with 12 address bytes, as a balancer would put in front.
            datagram.put(std::array<std::uint8_t, 16>{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54,
                                                      0x0A, 0x21, 0x11, 0x00, 0x0C});
            datagram.put_zeros(12);
        }
        datagram.put(payload);
        // What the size rules measure: the prefix counts only where it is cut off.
        const bool cut = server && server->ppv2_enabled() && (flags & 4) != 0;
        const std::size_t quic_len = cut ? payload.size() : datagram.size();
        const SocketAddress& from = kSources[flags & 3];
        std::optional<IpAddress> local_ip;
        if ((flags & 0x20) != 0) local_ip = IpAddress{token::SocketAddress::Family::V4, {127, 0, 0, 1}};
        std::optional<EcnCodepoint> ecn;
        if ((flags >> 6) != 0) ecn = static_cast<EcnCodepoint>(flags >> 6);

        buf.clear();
        auto event = endpoint.handle(now, from, local_ip, ecn, std::move(datagram), buf);
        if (event) {
            if (auto* response = std::get_if<endpoint::datagram_event::Response>(&*event)) {
                // A stateless answer never amplifies what caused it.
                if (response->transmit.size != buf.size() || response->transmit.size > quic_len) {
                    std::fprintf(stderr, "answer of %zu bytes (buffer %zu) to a datagram of %zu\n",
                                 response->transmit.size, buf.size(), quic_len);
                    std::abort();
                }
            } else if (auto* routed = std::get_if<endpoint::datagram_event::ToConnection>(&*event)) {
                const auto it = connections.find(routed->handle.value);
                if (it == connections.end()) std::abort();
                it->second->handle_event(std::move(routed->event));
            } else {
                auto& incoming = std::get<endpoint::datagram_event::NewIncoming>(*event).incoming;
                buf.clear();
                switch ((flags >> 3) & 3) {
                    case 0:
                        if (connections.size() < kMaxConnections) {
                            auto accepted = endpoint.accept(std::move(incoming), now, buf);
                            if (accepted) connections.emplace(accepted->first.value, std::move(accepted->second));
                        } else {
                            (void)endpoint.refuse(std::move(incoming), buf);
                        }
                        break;
                    case 1: (void)endpoint.refuse(std::move(incoming), buf); break;
                    case 2: {
                        auto retried = endpoint.retry(std::move(incoming), buf);
                        if (!retried) endpoint.ignore(std::move(retried.error()));
                        break;
                    }
                    default: undecided.push_back(std::move(incoming)); break;
                }
            }
        }

        // Every connection's events back into the endpoint, and a little of its sending.
        for (auto it = connections.begin(); it != connections.end();) {
            auto& conn = *it->second;
            conn.handle_timeout(now);
            bool drained = false;
            while (auto ev = conn.poll_endpoint_events()) {
                drained = drained || ev->is_drained();
                if (auto reply = endpoint.handle_event(ConnectionHandle{it->first}, std::move(*ev))) {
                    if (!drained) conn.handle_event(std::move(*reply));
                }
            }
            for (std::size_t i = 0; i < kMaxTransmitsPerStep; ++i) {
                buf.clear();
                if (!conn.poll_transmit(now, 10, buf)) break;
            }
            while (conn.poll()) {
            }
            it = drained ? connections.erase(it) : std::next(it);
        }
    }
    for (auto& incoming : undecided) endpoint.ignore(std::move(incoming));
    if (endpoint.pending_incoming() != 0 || endpoint.incoming_buffered_bytes() != 0) std::abort();
    return 0;
}
