#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "hallet_proto_tls/crypto/tls/anti_replay.hpp"
#include "hallet_proto_tls/crypto/tls/quic_client_config.hpp"
#include "hallet_proto_tls/crypto/tls/quic_server_config.hpp"
#include "hallet_proto_tls/crypto/tls/ticket_cache.hpp"
#include "hallet_proto_tls/crypto/tls/tls_session.hpp"
#include "support/hex_bytes.hpp"
#include "support/test_pki.hpp"

namespace hallet_proto_tls::crypto::tls {
namespace {

using kestrune::common::tls::QuicTlsClientSettings;
using kestrune::common::tls::QuicTlsServerSettings;
using kestrune::common::tls::WipedBytes;
using kestrune::testing::CertOptions;
using kestrune::testing::KeyKind;
using kestrune::testing::TestCert;

constexpr std::uint32_t kV1 = 0x00000001;
constexpr std::uint32_t kDraft29 = 0xff00001d;
using transport_parameters::TransportParameters;

// Each side's parameters differ from the defaults and from the other side's.
TransportParameters params_of(Side side) {
    TransportParameters p;
    p.initial_max_data = side == Side::Client ? 1'000'000u : 2'500'000u;
    p.initial_max_streams_bidi = side == Side::Client ? 10u : 100u;
    if (side == Side::Server) p.stateless_reset_token = hallet_proto::frame::ResetTokenBytes{1, 2, 3};
    return p;
}
const TransportParameters kClientParams = params_of(Side::Client);
const TransportParameters kServerParams = params_of(Side::Server);

std::span<const std::uint8_t> text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A CA and a leaf for "localhost" and 127.0.0.1 signed by it.
struct Pki {
    TestCert ca;
    TestCert leaf;
};

const Pki& pki(KeyKind kind) {
    static std::map<KeyKind, Pki> made;
    auto found = made.find(kind);
    if (found != made.end()) return found->second;
    Pki p;
    p.ca = kestrune::testing::make_cert(CertOptions{.common_name = "test ca", .is_ca = true, .key_kind = kind});
    p.leaf = kestrune::testing::make_cert(
        CertOptions{
            .common_name = "localhost", .dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}, .key_kind = kind},
        &p.ca);
    return made.emplace(kind, std::move(p)).first->second;
}

QuicTlsServerSettings server_settings(const TestCert& leaf,
                                      std::vector<std::uint16_t> suites = {0x1301, 0x1302, 0x1303}) {
    QuicTlsServerSettings s;
    s.certificate_chain_der = {leaf.der()};
    s.private_key_pkcs8_der = WipedBytes(kestrune::testing::pkcs8_der(leaf.key.get()));
    s.cipher_suites = std::move(suites);
    s.tls_versions = {0x0304};
    s.alpn_protocols = {"h3", "hq-interop"};
    return s;
}

QuicTlsClientSettings client_settings(const TestCert& ca, std::vector<std::string> alpn = {"h3"}) {
    QuicTlsClientSettings s;
    s.cipher_suites = {0x1303, 0x1301, 0x1302};
    s.tls_versions = {0x0304};
    s.alpn_protocols = std::move(alpn);
    s.trust_anchors_der = std::make_shared<const kestrune::common::tls::DerList>(
        kestrune::common::tls::DerList{ca.der()});
    return s;
}

// One side of an in-memory connection: its session, the keys it has yielded (Handshake,
// then 1-RTT) and the handshake bytes on their way to it, each with its level (0 Initial,
// 1 Handshake, 2 1-RTT).
struct Endpoint {
    std::unique_ptr<Session> tls;
    std::vector<Keys> keys;
    std::deque<std::pair<std::size_t, std::vector<std::uint8_t>>> inbox;
    int handshake_data_ready = 0;
    std::optional<transport_error::Error> error;
    std::vector<std::uint8_t> read_1rtt;  // the handshake bytes it read at 1-RTT: a server's tickets
    bool withholds_1rtt = false;          // keeps those bytes in `withheld` unread, as if never sent
    std::vector<std::uint8_t> withheld;
};

// Takes everything `from` has to send; bytes written before its n-th keys are of level n.
void pump(Endpoint& from, Endpoint& to) {
    while (true) {
        util::BytesMut out;
        auto keys = from.tls->write_handshake(out);
        if (!out.empty())
            to.inbox.emplace_back(from.keys.size(), std::vector<std::uint8_t>(out.span().begin(), out.span().end()));
        if (!keys) return;
        from.keys.push_back(std::move(*keys));
    }
}

// Reads what arrived, as a connection would: bytes of a level only once the receiver has
// that level's keys, which it must be able to get from what it has read so far.
bool deliver(Endpoint& to, Endpoint& from, bool& moved) {
    while (!to.inbox.empty()) {
        auto& [level, bytes] = to.inbox.front();
        if (to.keys.size() < level) pump(to, from);
        if (to.keys.size() < level) {
            ADD_FAILURE() << "no keys to open level " << level << " with";
            return false;
        }
        if (level == 2 && to.withholds_1rtt) {
            to.withheld.insert(to.withheld.end(), bytes.begin(), bytes.end());
            to.inbox.pop_front();
            moved = true;
            continue;
        }
        auto read = to.tls->read_handshake(bytes);
        if (level == 2) to.read_1rtt.insert(to.read_1rtt.end(), bytes.begin(), bytes.end());
        to.inbox.pop_front();
        moved = true;
        if (!read) {
            to.error = read.error();
            return false;
        }
        to.handshake_data_ready += *read ? 1 : 0;
    }
    return true;
}

// Runs the handshake in memory until neither side has anything more to say. Returns false
// when a side failed.
bool drive(Endpoint& client, Endpoint& server) {
    for (int round = 0; round < 16; ++round) {
        bool moved = false;
        pump(client, server);
        if (!deliver(server, client, moved)) return false;
        pump(server, client);
        if (!deliver(client, server, moved)) return false;
        if (!moved) return true;
    }
    return true;
}

// `sealer` seals a packet under its local key; `opener` must open it with its remote key.
bool opens(const PacketKey& sealer, const PacketKey& opener, std::uint64_t pn = 7) {
    const std::vector<std::uint8_t> header{0x40, 0x01, 0x02};
    const std::string payload = "a 1-RTT payload";
    std::vector<std::uint8_t> buf(header);
    buf.insert(buf.end(), payload.begin(), payload.end());
    buf.resize(buf.size() + sealer.tag_len());
    sealer.encrypt(pn, buf, header.size());
    util::BytesMut sealed;
    sealed.put(std::span(buf).subspan(header.size()));
    if (!opener.decrypt(pn, header, sealed)) return false;
    return std::string(sealed.span().begin(), sealed.span().end()) == payload;
}

bool keys_agree(const Keys& a, const Keys& b) {
    return opens(*a.packet.local, *b.packet.remote) && opens(*b.packet.local, *a.packet.remote) &&
           a.header.local->sample_size() == b.header.remote->sample_size();
}

std::optional<HandshakeData> data_of(const Session& tls) {
    auto data = tls.handshake_data();
    if (!data) return std::nullopt;
    return std::any_cast<HandshakeData>(*data);
}

// The peer's parameters a session has read, failing the test on a reader error.
std::optional<TransportParameters> peer_params(const Session& tls) {
    auto read = tls.transport_parameters();
    EXPECT_TRUE(read.has_value()) << read.error().reason;
    return read.value_or(std::nullopt);
}

struct Pair {
    std::shared_ptr<const QuicServerConfig> server_config;
    std::shared_ptr<const QuicClientConfig> client_config;
    Endpoint client;
    Endpoint server;
};

Pair start(std::shared_ptr<const QuicServerConfig> server_config, std::shared_ptr<const QuicClientConfig> client_config,
           std::uint32_t version = kV1, std::string_view name = "localhost",
           const TransportParameters& client_params = kClientParams) {
    Pair pair{std::move(server_config), std::move(client_config), {}, {}};
    auto client = pair.client_config->start_session(version, name, client_params);
    EXPECT_TRUE(client.has_value());
    pair.client.tls = std::move(*client);
    pair.server.tls = pair.server_config->start_session(version, kServerParams);
    return pair;
}

std::string hex8(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) out += fmt::format("{:02x}", bytes[i]);
    return out;
}

struct PairCase {
    std::uint32_t version;
    std::uint16_t suite;
    KeyKind key_kind;
};

void PrintTo(const PairCase& row, std::ostream* out) {
    *out << fmt::format("{{version {:#x}, suite {:#06x}}}", row.version, row.suite);
}

class QuicTlsPair : public ::testing::TestWithParam<PairCase> {};

TEST_P(QuicTlsPair, AgreesOnKeysAlpnSniExporterAndParameters) {
    const auto [version, suite, key_kind] = GetParam();
    const Pki& p = pki(key_kind);
    std::vector<std::uint16_t> server_suites{suite};
    if (suite != 0x1301) server_suites.push_back(0x1301);
    auto server_config = QuicServerConfig::try_from(server_settings(p.leaf, server_suites));
    auto client_config = QuicClientConfig::try_from(client_settings(p.ca));
    ASSERT_TRUE(server_config && client_config);
    Pair pair = start(*server_config, *client_config, version);
    ASSERT_TRUE(drive(pair.client, pair.server));

    for (Endpoint* side : {&pair.client, &pair.server}) {
        EXPECT_FALSE(side->tls->is_handshaking());
        EXPECT_EQ(side->handshake_data_ready, 1);
        ASSERT_EQ(side->keys.size(), 2u);  // Handshake and 1-RTT
        EXPECT_EQ(dynamic_cast<const TlsSession&>(*side->tls).negotiated_suite(), cipher_suite(suite));
    }
    // The server's last flight is out and the client has cached its ticket, so what follows
    // is answered without the library's session state on either side.
    EXPECT_FALSE(dynamic_cast<const TlsSession&>(*pair.server.tls).holds_library_session());
    EXPECT_FALSE(dynamic_cast<const TlsSession&>(*pair.client.tls).holds_library_session());
    for (std::size_t level = 0; level < 2; ++level) {
        EXPECT_TRUE(keys_agree(pair.client.keys[level], pair.server.keys[level])) << "level " << level;
    }
    // Key phases: every later generation agrees as well.
    int phases = 1;  // key phases that agree, the first one above included
    for (; phases < 3; ++phases) {
        auto c = pair.client.tls->next_1rtt_keys();
        auto s = pair.server.tls->next_1rtt_keys();
        ASSERT_TRUE(c && s);
        ASSERT_TRUE(opens(*c->local, *s->remote) && opens(*s->local, *c->remote)) << "phase " << phases;
    }

    auto server_data = data_of(*pair.server.tls);
    auto client_data = data_of(*pair.client.tls);
    ASSERT_TRUE(server_data && client_data);
    const std::vector<std::uint8_t> h3{'h', '3'};
    EXPECT_EQ(client_data->protocol, h3);
    EXPECT_EQ(server_data->protocol, h3);
    EXPECT_EQ(server_data->server_name, "localhost");
    EXPECT_FALSE(client_data->server_name);

    EXPECT_EQ(peer_params(*pair.server.tls), std::optional(kClientParams));
    EXPECT_EQ(peer_params(*pair.client.tls), std::optional(kServerParams));
    auto identity = pair.client.tls->peer_identity();
    ASSERT_TRUE(identity);
    EXPECT_EQ(std::any_cast<std::vector<std::vector<std::uint8_t>>>(*identity).front(), p.leaf.der());

    std::array<std::uint8_t, 32> client_export{}, server_export{};
    ASSERT_TRUE(pair.client.tls->export_keying_material(client_export, text_bytes("EXPORTER-test"), text_bytes("ctx")));
    ASSERT_TRUE(pair.server.tls->export_keying_material(server_export, text_bytes("EXPORTER-test"), text_bytes("ctx")));
    EXPECT_EQ(client_export, server_export);

    std::printf(
        "version %#010x suite %s (%s) alpn %s sni %s key phases 0-%d agree, exporter client %s server %s\n", version,
        std::string(suite_name(*cipher_suite(suite))).c_str(), key_kind == KeyKind::EcP256 ? "ECDSA P-256" : "RSA-2048",
        std::string(client_data->protocol->begin(), client_data->protocol->end()).c_str(),
        server_data->server_name->c_str(), phases - 1, hex8(client_export).c_str(), hex8(server_export).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    VersionsAndSuites, QuicTlsPair,
    ::testing::Values(PairCase{kV1, 0x1301, KeyKind::EcP256}, PairCase{kV1, 0x1302, KeyKind::Rsa2048},
                      PairCase{kV1, 0x1303, KeyKind::EcP256}, PairCase{kDraft29, 0x1301, KeyKind::Rsa2048},
                      PairCase{kDraft29, 0x1302, KeyKind::EcP256}, PairCase{kDraft29, 0x1303, KeyKind::Rsa2048}),
    [](const ::testing::TestParamInfo<PairCase>& row) {
        return fmt::format("{}_{:04x}_{}", row.param.version == kV1 ? "v1" : "draft29", row.param.suite,
                           row.param.key_kind == KeyKind::EcP256 ? "ecdsa" : "rsa");
    });

// RFC 9001 A.4 and its draft-29 counterpart: each session checks Retry tags with its own
// version's key, the server configuration makes the same tags, and Initial keys of a
// session and of the server configuration agree only within one version.
TEST(QuicTlsPairVectors, RetryTagsAndInitialKeysFollowTheVersion) {
    using kestrune::testing::hex_bytes;
    const auto odcid = hex_bytes("8394c8f03e515708");
    struct Row {
        std::uint32_t version;
        std::vector<std::uint8_t> retry;  // header, "token", tag
    };
    const Row rows[] = {
        {kV1, hex_bytes("ff000000010008f067a5502a4262b5 746f6b656e 04a265ba2eff4d829058fb3f0f2496ba")},
        {kDraft29, hex_bytes("ffff00001d0008f067a5502a4262b5 746f6b656e d16926d81f6f9ca2953a8aa4575e1e49")},
    };
    const Pki& p = pki(KeyKind::EcP256);
    auto server_config = *QuicServerConfig::try_from(server_settings(p.leaf));
    auto client_config = *QuicClientConfig::try_from(client_settings(p.ca));
    for (const Row& row : rows) {
        SCOPED_TRACE(fmt::format("version {:#x}", row.version));
        const auto packet = std::span(row.retry);
        const auto header = packet.first(15);
        const auto payload = packet.subspan(15);
        auto tag = server_config->retry_tag(row.version, odcid, packet.first(packet.size() - 16));
        EXPECT_TRUE(std::ranges::equal(tag, packet.last(16)));

        auto client = *client_config->start_session(row.version, "localhost", kClientParams);
        EXPECT_TRUE(client->is_valid_retry(odcid, header, payload));
        const Row& other = row.version == kV1 ? rows[1] : rows[0];
        EXPECT_FALSE(
            client->is_valid_retry(odcid, std::span(other.retry).first(15), std::span(other.retry).subspan(15)));
        EXPECT_FALSE(client->is_valid_retry(hex_bytes("8394c8f03e515709"), header, payload));
        EXPECT_FALSE(client->is_valid_retry(odcid, header, payload.first(15)));

        const Keys client_keys = client->initial_keys(odcid, Side::Client);
        const Keys server_keys = *server_config->initial_keys(row.version, odcid);
        EXPECT_TRUE(keys_agree(client_keys, server_keys));
        const Keys other_server_keys = *server_config->initial_keys(other.version, odcid);
        EXPECT_FALSE(opens(*client_keys.packet.local, *other_server_keys.packet.remote));
    }
}

TEST(QuicTlsPairParameters, TravelUnderTheVersionsOwnExtension) {
    struct Row {
        const char* name;
        std::uint32_t client_version;
        std::uint32_t server_version;
        bool read;  // each side reads the other's parameters
    };
    const Row rows[] = {
        // A draft client sends its parameters under 0xffa5, which a version-1 server does not
        // read (and the reverse): each side reports the peer's parameters absent.
        {"draft client, version-1 server", kDraft29, kV1, false},
        // Some clients send a draft connection's parameters under 0x39 (here: a version-1
        // client session): the draft server reads them and answers under the same code point.
        {"version-1 client, draft server", kV1, kDraft29, true},
    };
    const Pki& p = pki(KeyKind::EcP256);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto server_config = *QuicServerConfig::try_from(server_settings(p.leaf));
        auto client_config = *QuicClientConfig::try_from(client_settings(p.ca));
        Pair pair{server_config, client_config, {}, {}};
        pair.client.tls = std::move(*client_config->start_session(row.client_version, "localhost", kClientParams));
        pair.server.tls = server_config->start_session(row.server_version, kServerParams);
        ASSERT_TRUE(drive(pair.client, pair.server));
        EXPECT_EQ(peer_params(*pair.server.tls), row.read ? std::optional(kClientParams) : std::nullopt);
        EXPECT_EQ(peer_params(*pair.client.tls), row.read ? std::optional(kServerParams) : std::nullopt);
    }
}

TEST(QuicTlsPairParameters, ServerOnlyParametersFromAClientAreATransportParameterError) {
    const Pki& p = pki(KeyKind::EcP256);
    Pair pair = start(*QuicServerConfig::try_from(server_settings(p.leaf)),
                      *QuicClientConfig::try_from(client_settings(p.ca)), kV1, "localhost", kServerParams);
    ASSERT_TRUE(drive(pair.client, pair.server));
    auto read = pair.server.tls->transport_parameters();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, transport_error::Code::TRANSPORT_PARAMETER_ERROR);
}

TEST(QuicTlsPairKeyLog, GoesOnlyToAnInstalledSink) {
    const Pki& p = pki(KeyKind::EcP256);
    std::vector<std::string> lines;
    std::size_t logged_with_sink = 0;
    for (bool installed : {true, false}) {
        if (installed) {
            set_key_log_sink([&lines](std::string_view line) { lines.emplace_back(line); });
        } else {
            set_key_log_sink({});
        }
        Pair pair = start(*QuicServerConfig::try_from(server_settings(p.leaf)),
                          *QuicClientConfig::try_from(client_settings(p.ca)));
        ASSERT_TRUE(drive(pair.client, pair.server));
        if (installed) logged_with_sink = lines.size();
    }
    EXPECT_EQ(lines.size(), logged_with_sink);  // nothing once the sink is gone
    const auto client_secret_lines = std::ranges::count_if(
        lines, [](const std::string& line) { return line.starts_with("CLIENT_TRAFFIC_SECRET_0 "); });
    EXPECT_EQ(client_secret_lines, 2);  // one from each side, both for the same secret
}

TEST(QuicTlsPairSni, NoServerNameForAnIpLiteralYetTheAddressIsVerified) {
    const Pki& p = pki(KeyKind::EcP256);
    Pair pair = start(*QuicServerConfig::try_from(server_settings(p.leaf)),
                      *QuicClientConfig::try_from(client_settings(p.ca)), kV1, "127.0.0.1");
    ASSERT_TRUE(drive(pair.client, pair.server));
    EXPECT_FALSE(data_of(*pair.server.tls)->server_name);
    EXPECT_FALSE(pair.client.tls->is_handshaking());
}

// Resumption: the first connection leaves a ticket, the second offers 0-RTT with it.
class QuicTlsPairResumption : public ::testing::Test {
protected:
    void SetUp() override {
        const Pki& p = pki(KeyKind::EcP256);
        client_config_ = *QuicClientConfig::try_from(client_settings(p.ca));
    }

    std::shared_ptr<const QuicServerConfig> server_config(
        std::size_t anti_replay_capacity = AntiReplay::kDefaultCapacity) {
        return *QuicServerConfig::try_from(server_settings(pki(KeyKind::EcP256).leaf), anti_replay_capacity);
    }

    // A full handshake that leaves a ticket for "localhost" in the client cache.
    void first_connection(const std::shared_ptr<const QuicServerConfig>& config) {
        (void)client_config_->tickets().take("localhost");
        Pair pair = start(config, client_config_);
        ASSERT_TRUE(drive(pair.client, pair.server));
        EXPECT_FALSE(pair.client.tls->early_crypto());
        EXPECT_EQ(pair.client.tls->early_data_accepted(), false);
        EXPECT_FALSE(data_of(*pair.client.tls)->resumed);
        EXPECT_FALSE(data_of(*pair.server.tls)->resumed);
        EXPECT_EQ(client_config_->tickets().size(), 1u);
    }

    std::shared_ptr<const QuicClientConfig> client_config_;
};

TEST_F(QuicTlsPairResumption, ZeroRttIsAcceptedWithTheRememberedParameters) {
    auto config = server_config();
    first_connection(config);
    Pair pair = start(config, client_config_);
    EXPECT_EQ(client_config_->tickets().size(), 0u);                         // a ticket is used once
    EXPECT_EQ(peer_params(*pair.client.tls), std::optional(kServerParams));  // remembered with the ticket
    auto client_early = pair.client.tls->early_crypto();
    ASSERT_TRUE(client_early);

    ASSERT_TRUE(drive(pair.client, pair.server));
    auto server_early = pair.server.tls->early_crypto();
    ASSERT_TRUE(server_early);
    EXPECT_TRUE(opens(*client_early->packet, *server_early->packet));
    EXPECT_EQ(pair.client.tls->early_data_accepted(), true);
    EXPECT_FALSE(pair.server.tls->early_data_accepted());  // a client's question only
    EXPECT_TRUE(data_of(*pair.client.tls)->resumed);
    EXPECT_TRUE(data_of(*pair.server.tls)->resumed);
    EXPECT_TRUE(keys_agree(pair.client.keys[1], pair.server.keys[1]));
}

// A client lets its library session go once its first ticket is cached: a later ticket is
// still framed and checked but dropped, any other message is still refused, and the cached
// ticket resumes the next connection.
TEST_F(QuicTlsPairResumption, ClientKeepsItsFirstTicketAndThenLetsItsLibrarySessionGo) {
    auto config = server_config();
    first_connection(config);
    Pair first = start(config, client_config_);
    ASSERT_TRUE(drive(first.client, first.server));
    ASSERT_FALSE(first.client.read_1rtt.empty());
    EXPECT_FALSE(dynamic_cast<const TlsSession&>(*first.client.tls).holds_library_session());
    auto cached = client_config_->tickets().take("localhost");
    ASSERT_TRUE(cached);
    client_config_->tickets().insert("localhost", *cached);

    // Another connection's tickets, given whole and then a byte at a time: a library session
    // would cache them in place of the first.
    auto other_client = *QuicClientConfig::try_from(client_settings(pki(KeyKind::EcP256).ca));
    Pair other = start(config, other_client);
    ASSERT_TRUE(drive(other.client, other.server));
    const std::vector<std::uint8_t>& later = other.client.read_1rtt;
    ASSERT_FALSE(later.empty());
    ASSERT_TRUE(first.client.tls->read_handshake(later));
    for (std::uint8_t byte : later) ASSERT_TRUE(first.client.tls->read_handshake(std::span(&byte, 1)));
    auto kept = client_config_->tickets().take("localhost");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->session_data, cached->session_data);
    client_config_->tickets().insert("localhost", *kept);

    // What the connection asks after the handshake is answered without the library.
    EXPECT_EQ(first.client.tls->early_data_accepted(), true);
    EXPECT_TRUE(data_of(*first.client.tls)->resumed);
    EXPECT_TRUE(first.client.tls->peer_identity());
    std::array<std::uint8_t, 32> client_export{}, server_export{};
    ASSERT_TRUE(first.client.tls->export_keying_material(client_export, text_bytes("EXPORTER-test"), {}));
    ASSERT_TRUE(first.server.tls->export_keying_material(server_export, text_bytes("EXPORTER-test"), {}));
    EXPECT_EQ(client_export, server_export);

    const std::vector<std::uint8_t> key_update{24, 0, 0, 1, 0};
    auto refused = first.client.tls->read_handshake(key_update);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, transport_error::Code::crypto(10));  // unexpected_message

    Pair resumed = start(config, client_config_);
    ASSERT_TRUE(resumed.client.tls->early_crypto());
    ASSERT_TRUE(drive(resumed.client, resumed.server));
    EXPECT_EQ(resumed.client.tls->early_data_accepted(), true);
    EXPECT_TRUE(data_of(*resumed.client.tls)->resumed);
    EXPECT_TRUE(keys_agree(resumed.client.keys[1], resumed.server.keys[1]));
}

// A client whose server sends no ticket holds its library session until its wait for one
// ends, and not through the handshake; then it answers as before, and a ticket that comes
// after all is checked and dropped.
TEST_F(QuicTlsPairResumption, ClientWithoutATicketLetsItsLibrarySessionGoWhenItsWaitEnds) {
    Pair pair = start(server_config(), client_config_);
    pair.client.withholds_1rtt = true;
    pair.client.tls->end_ticket_wait();
    ASSERT_TRUE(drive(pair.client, pair.server));
    ASSERT_FALSE(pair.client.withheld.empty());
    const auto& client = dynamic_cast<const TlsSession&>(*pair.client.tls);
    EXPECT_TRUE(client.holds_library_session());
    std::array<std::uint8_t, 32> held_export{};
    ASSERT_TRUE(pair.client.tls->export_keying_material(held_export, text_bytes("EXPORTER-test"), {}));

    pair.client.tls->end_ticket_wait();
    EXPECT_FALSE(client.holds_library_session());
    std::array<std::uint8_t, 32> settled_export{};
    ASSERT_TRUE(pair.client.tls->export_keying_material(settled_export, text_bytes("EXPORTER-test"), {}));
    EXPECT_EQ(settled_export, held_export);
    EXPECT_TRUE(pair.client.tls->peer_identity());
    EXPECT_FALSE(data_of(*pair.client.tls)->resumed);
    EXPECT_EQ(client.negotiated_suite(), cipher_suite(0x1301));
    ASSERT_TRUE(pair.client.tls->read_handshake(pair.client.withheld));
    EXPECT_EQ(client_config_->tickets().size(), 0u);
}

TEST_F(QuicTlsPairResumption, FullReplayStoreReplayedHelloForeignTicketOrReducedLimitsFallBackToOneRtt) {
    struct Row {
        const char* name;
        std::size_t capacity;
        bool replay;                  // feed the same ClientHello to a second server session
        bool other_ticket_key;        // resume against a configuration that did not issue the ticket
        bool reduced_limits = false;  // the server now offers fewer streams than the client remembers
    };
    for (const Row row : {Row{"store full", 0, false, false}, Row{"replayed ClientHello", 16, true, false},
                          Row{"ticket of another configuration", 16, false, true},
                          Row{"limits reduced since the ticket", 16, false, false, true}}) {
        SCOPED_TRACE(row.name);
        auto config = server_config(row.capacity);
        first_connection(config);
        if (row.other_ticket_key) config = server_config(row.capacity);
        Pair pair = start(config, client_config_);
        ASSERT_TRUE(pair.client.tls->early_crypto());
        if (row.reduced_limits) {
            TransportParameters reduced = kServerParams;
            reduced.initial_max_streams_bidi = 50u;  // from 100
            pair.server.tls = config->start_session(kV1, reduced);
        }
        if (row.replay) {
            util::BytesMut hello;
            // The original flight: take it from the pair's client and give it to two servers.
            (void)pair.client.tls->write_handshake(hello);
            auto first = config->start_session(kV1, kServerParams);
            ASSERT_TRUE(first->read_handshake(hello.span()));
            EXPECT_TRUE(first->early_crypto());
            pair.server.tls = config->start_session(kV1, kServerParams);
            ASSERT_TRUE(pair.server.tls->read_handshake(hello.span()));
        }
        ASSERT_TRUE(drive(pair.client, pair.server));
        EXPECT_FALSE(pair.server.tls->early_crypto());
        EXPECT_EQ(pair.client.tls->early_data_accepted(), false);
        EXPECT_TRUE(keys_agree(pair.client.keys[1], pair.server.keys[1]));
    }
}

struct AlertCase {
    const char* name;
    std::vector<std::string> client_alpn;
    bool trusted_ca;
    std::string server_name;
    bool expired;
    bool verify;
    std::optional<std::uint64_t> server_code;  // the failing side and its code; none: success
    std::optional<std::uint64_t> client_code;  // bad_certificate (42) for every failed verification
};

// A configuration per connection from the same settings (the gateway's server legs) shares
// the TLS library's credentials, never the tickets: a new leg does not resume a session that
// another one made.
TEST_F(QuicTlsPairResumption, EqualSettingsShareCredentialsButEachConfigurationKeepsItsTickets) {
    auto config = server_config();
    first_connection(config);
    const Pki& p = pki(KeyKind::EcP256);
    auto same = *QuicClientConfig::try_from(client_settings(p.ca));
    EXPECT_EQ(&same->credentials(), &client_config_->credentials());
    EXPECT_EQ(same->tickets().size(), 0u);
    Pair pair = start(config, same);
    EXPECT_FALSE(pair.client.tls->early_crypto());
    ASSERT_TRUE(drive(pair.client, pair.server));
    EXPECT_FALSE(data_of(*pair.client.tls)->resumed);
    EXPECT_EQ(client_config_->tickets().size(), 1u);

    // Settings that make other credentials get their own; the checks' switches do not.
    const Pki& other = pki(KeyKind::Rsa2048);
    struct Variant {
        const char* name;
        std::function<void(QuicTlsClientSettings&)> change;
        bool shared;
    };
    const std::vector<Variant> variants = {
        {"other ALPN", [](QuicTlsClientSettings& s) { s.alpn_protocols = {"hq-interop"}; }, false},
        {"other trust anchor",
         [&](QuicTlsClientSettings& s) {
             s.trust_anchors_der = std::make_shared<const kestrune::common::tls::DerList>(
                 kestrune::common::tls::DerList{other.ca.der()});
         },
         false},
        {"other suites", [](QuicTlsClientSettings& s) { s.cipher_suites = {0x1301}; }, false},
        {"no verification", [](QuicTlsClientSettings& s) { s.verify_server = false; }, true},
    };
    for (const auto& variant : variants) {
        SCOPED_TRACE(variant.name);
        auto settings = client_settings(p.ca);
        variant.change(settings);
        auto changed = *QuicClientConfig::try_from(settings);
        EXPECT_EQ(&changed->credentials() == &client_config_->credentials(), variant.shared);
        // The configurations of the first settings still hold theirs.
        EXPECT_EQ(&same->credentials(), &client_config_->credentials());
    }
}

TEST(QuicTlsPairAlerts, FailuresBecomeCryptoErrorsAndLenientCasesSucceed) {
    const Pki& p = pki(KeyKind::EcP256);
    const Pki& other = pki(KeyKind::Rsa2048);  // a CA the client does not trust
    TestCert expired = kestrune::testing::make_cert(CertOptions{.common_name = "localhost",
                                                                .dns_names = {"localhost"},
                                                                .not_before = std::time(nullptr) - 7200,
                                                                .not_after = std::time(nullptr) - 3600},
                                                    &p.ca);
    const std::vector<AlertCase> rows = {
        {"no common ALPN", {"other"}, true, "localhost", false, true, 0x178, std::nullopt},
        {"client without ALPN", {}, true, "localhost", false, true, std::nullopt, std::nullopt},
        {"server's order decides", {"hq-interop", "h3"}, true, "localhost", false, true, std::nullopt, std::nullopt},
        {"unknown CA", {"h3"}, false, "localhost", false, true, std::nullopt, 0x12a},
        {"wrong name", {"h3"}, true, "elsewhere.example", false, true, std::nullopt, 0x12a},
        {"expired", {"h3"}, true, "localhost", true, true, std::nullopt, 0x12a},
        {"lenient: wrong name, unknown CA",
         {"h3"},
         false,
         "elsewhere.example",
         false,
         false,
         std::nullopt,
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto client_settings_row = client_settings(row.trusted_ca ? p.ca : other.ca, row.client_alpn);
        client_settings_row.verify_server = row.verify;
        const TestCert& leaf = row.expired ? expired : p.leaf;
        Pair pair = start(*QuicServerConfig::try_from(server_settings(leaf)),
                          *QuicClientConfig::try_from(client_settings_row), kV1, row.server_name);
        const bool ok = drive(pair.client, pair.server);
        EXPECT_EQ(ok, !row.server_code && !row.client_code);
        if (row.server_code) {
            ASSERT_TRUE(pair.server.error);
            EXPECT_EQ(pair.server.error->code.value, *row.server_code) << pair.server.error->reason;
        }
        if (row.client_code) {
            ASSERT_TRUE(pair.client.error);
            EXPECT_EQ(pair.client.error->code.value, *row.client_code) << pair.client.error->reason;
        }
        if (ok) {
            // The server's first protocol that the client offers, or none.
            const auto expected = row.client_alpn.empty() ? std::nullopt
                                                          : std::optional(std::vector<std::uint8_t>{'h', '3'});
            EXPECT_EQ(data_of(*pair.server.tls)->protocol, expected);
            EXPECT_EQ(data_of(*pair.client.tls)->protocol, expected);
        }
    }
}

TEST(QuicTlsPairConfig, RefusesSettingsWithoutTheInitialSuiteAndBadStarts) {
    const Pki& p = pki(KeyKind::EcP256);
    auto no_initial = QuicServerConfig::try_from(server_settings(p.leaf, {0x1302, 0x1303}));
    ASSERT_FALSE(no_initial);
    EXPECT_EQ(no_initial.error(), NoInitialCipherSuite{false});
    EXPECT_EQ(fmt::format("{}", no_initial.error()), "no initial cipher suite found");
    EXPECT_EQ(fmt::format("{:?}", no_initial.error()), "NoInitialCipherSuite { specific: false }");
    auto client_without_tls13 = client_settings(p.ca);
    client_without_tls13.tls_versions = {0x0303};
    EXPECT_FALSE(QuicClientConfig::try_from(client_without_tls13));

    auto client_config = *QuicClientConfig::try_from(client_settings(p.ca));
    for (std::uint32_t version : {0x00000002u, 0xff00001cu, 0x00000000u}) {
        auto started = client_config->start_session(version, "localhost", kClientParams);
        ASSERT_FALSE(started);
        EXPECT_TRUE(std::holds_alternative<UnsupportedVersion>(started.error())) << version;
    }
    for (std::string_view name : {"", "bad name", "-lead.example", "a..b", "[::1]"}) {
        auto started = client_config->start_session(kV1, name, kClientParams);
        ASSERT_FALSE(started) << name;
        EXPECT_EQ(std::get<InvalidServerName>(started.error()).name, name);
    }
    for (std::string_view name : {"localhost", "a.b-c.example.", "10.0.0.1", "::1", "_srv.example"}) {
        EXPECT_TRUE(client_config->start_session(kV1, name, kClientParams)) << name;
    }
    EXPECT_FALSE((*QuicServerConfig::try_from(server_settings(p.leaf)))->initial_keys(2, std::vector<std::uint8_t>(8)));
}

// Named key-exchange groups bound what each side allows: a handshake completes when the
// two lists meet (or one side keeps the library's defaults) and fails when they do not.
TEST(QuicTlsPairConfig, KeyExchangeGroupsLimitWhatEachSideAllows) {
    constexpr std::uint16_t kX25519 = 0x001d;
    constexpr std::uint16_t kP256 = 0x0017;
    struct Row {
        const char* name;
        std::vector<std::uint16_t> client;
        std::vector<std::uint16_t> server;
        bool completes;
    };
    const Row rows[] = {
        {"both X25519", {kX25519}, {kX25519}, true},
        {"client defaults, server X25519", {}, {kX25519}, true},
        {"client P-256, server defaults", {kP256}, {}, true},
        {"client P-256 then X25519, server X25519", {kP256, kX25519}, {kX25519}, true},
        {"disjoint", {kP256}, {kX25519}, false},
        {"unknown codes only: the defaults", {0x7777}, {}, true},
    };
    const Pki& p = pki(KeyKind::EcP256);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto server = server_settings(p.leaf);
        server.key_exchange_groups = row.server;
        auto client = client_settings(p.ca);
        client.key_exchange_groups = row.client;
        auto server_config = QuicServerConfig::try_from(server);
        auto client_config = QuicClientConfig::try_from(client);
        ASSERT_TRUE(server_config && client_config);
        Pair pair = start(*server_config, *client_config, kV1);
        const bool driven = drive(pair.client, pair.server);
        const bool completes = driven && !pair.client.tls->is_handshaking() && !pair.server.tls->is_handshaking();
        EXPECT_EQ(completes, row.completes);
        if (!row.completes) {
            EXPECT_TRUE(pair.client.error || pair.server.error);
        }
    }
}

TEST(QuicTlsSessionInput, HostileBytesEndInAnErrorAndSplitHellosStillComplete) {
    const Pki& p = pki(KeyKind::EcP256);
    auto server_config = *QuicServerConfig::try_from(server_settings(p.leaf));
    auto client_config = *QuicClientConfig::try_from(client_settings(p.ca));

    // 64 KiB of garbage at the Initial level.
    auto server = server_config->start_session(kV1, kServerParams);
    const std::vector<std::uint8_t> garbage(64 * 1024, 0xa5);
    auto read = server->read_handshake(garbage);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, transport_error::Code::crypto(50));        // decode_error
    EXPECT_FALSE(server->read_handshake(std::vector<std::uint8_t>{0x01}));  // and it stays failed

    // A ClientHello given one byte at a time.
    Pair pair = start(server_config, client_config);
    util::BytesMut hello;
    ASSERT_FALSE(pair.client.tls->write_handshake(hello));
    for (std::size_t i = 0; i < hello.size(); ++i) {
        auto step = pair.server.tls->read_handshake(hello.span().subspan(i, 1));
        ASSERT_TRUE(step) << "byte " << i << ": " << step.error().reason;
        pair.server.handshake_data_ready += *step ? 1 : 0;
    }
    ASSERT_TRUE(drive(pair.client, pair.server));
    EXPECT_EQ(pair.server.handshake_data_ready, 1);
    EXPECT_EQ(pair.server.keys.size(), 2u);

    // After the handshake a client takes only session tickets, a server nothing: a TLS
    // KeyUpdate (type 24) has no place in QUIC.
    const std::vector<std::uint8_t> key_update{24, 0, 0, 1, 0};
    for (Endpoint* side : {&pair.client, &pair.server}) {
        auto late = side->tls->read_handshake(key_update);
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().code, transport_error::Code::crypto(10));  // unexpected_message
    }

    // A message of the wrong kind: a ClientHello sent to a client.
    auto client = client_config->start_session(kV1, "localhost", kClientParams);
    auto wrong = (*client)->read_handshake(hello.span());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().code, transport_error::Code::crypto(10));  // unexpected_message
}

TEST(QuicTlsSessionInput, NothingBeforeItsTime) {
    const Pki& p = pki(KeyKind::EcP256);
    Pair pair = start(*QuicServerConfig::try_from(server_settings(p.leaf)),
                      *QuicClientConfig::try_from(client_settings(p.ca)));
    std::array<std::uint8_t, 8> out{};
    EXPECT_FALSE(pair.client.tls->export_keying_material(out, text_bytes("x"), {}));
    EXPECT_FALSE(pair.client.tls->next_1rtt_keys());
    EXPECT_FALSE(pair.client.tls->handshake_data());
    EXPECT_EQ(peer_params(*pair.server.tls), std::nullopt);
    ASSERT_TRUE(drive(pair.client, pair.server));
    EXPECT_FALSE(pair.client.tls->export_keying_material(std::span<std::uint8_t>(), text_bytes("x"), {}));
}

TEST(ReplayStore, RefusesRepeatsWithinTheWindowAndStaysBounded) {
    ReplayStore store(2, 10);
    const std::vector<std::uint8_t> a{1}, b{2}, c{3};
    using enum ReplayStore::Outcome;
    struct Step {
        std::time_t expires;  // the present is 10 s earlier
        const std::vector<std::uint8_t>* key;
        ReplayStore::Outcome outcome;
        std::size_t size_after;
    };
    const Step steps[] = {
        {1010, &a, Recorded, 1}, {1012, &a, Replayed, 1},  // within the window
        {1015, &b, Recorded, 2}, {1018, &c, Full, 2},      // bounded: a new hello is refused, not stored
        {1021, &c, Recorded, 2},                           // a (expired at 1010) has gone, b stays
        {1024, &b, Replayed, 2}, {1026, &a, Recorded, 2},  // b expired at 1015; a may come again after its window
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.expires);
        EXPECT_EQ(store.record(step.expires, *step.key), step.outcome);
        EXPECT_EQ(store.size(), step.size_after);
    }
}

TEST(TicketCache, KeepsTheNewestTicketOfTheRecentNamesOnce) {
    TicketCache cache(2);
    auto ticket = [](std::uint8_t tag) { return CachedTicket{{tag}, {tag, tag}, CipherSuite::Aes128GcmSha256}; };
    cache.insert("a", ticket(1));
    cache.insert("a", ticket(2));  // newest replaces
    cache.insert("b", ticket(3));
    cache.insert("c", ticket(4));  // "a" is the least recently inserted: it goes
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_FALSE(cache.take("a"));
    auto b = cache.take("b");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->session_data, std::vector<std::uint8_t>{3});
    EXPECT_FALSE(cache.take("b"));  // once
    EXPECT_TRUE(cache.take("c"));
    EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace hallet_proto_tls::crypto::tls
