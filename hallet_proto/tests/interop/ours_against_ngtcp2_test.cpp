/*
 * Runs our connection against a libngtcp2 peer in the simulator and checks that both sides agree
 * on what happened. Most tests go through for_each_pairing, which calls the test body for each
 * role, impairment and seed; the others fix our role and loop over their own rows. A body builds
 * settings for both sides, hands them to a MixedPair, and drives it through the role-neutral
 * client() and server() nodes. It goes to pair.ours or pair.theirs only for what one
 * implementation alone can tell, such as our frame counters or libngtcp2's key update count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "hallet_proto/connection/connection.hpp"
#include "hallet_proto_tls/crypto/tls/tls_session.hpp"
#include "mixed_pair.hpp"
#include "ngtcp2_node.hpp"
#include "sim/connection_node.hpp"
#include "sim/scenarios.hpp"
#include "sim/simulator.hpp"

// Our connection against the libngtcp2 peer, in both roles, through the simulator (our
// server behind the smallest router): every row runs with ours as the client and as the
// server, on a clean link and on one with loss, reordering and corruption.

namespace hallet_proto::interop {
namespace {

using kestrune::testing::Ngtcp2PeerConfig;
using sim::Duration;

Role other(Role role) { return role == Role::Client ? Role::Server : Role::Client; }

// The libngtcp2 side facing ours in `ours_role`.
Ngtcp2PeerConfig their_settings(Role ours_role, std::uint64_t seed) {
    // The flag passed on says whether the libngtcp2 side is the server, so it is true exactly when
    // ours is the client.
    return ngtcp2_defaults(ours_role == Role::Client, seed);
}

// Gives the last part of a report name, for example "ours-client.clean", so that the two roles and
// the impairments stay apart in the printed results.
std::string row_name(const MixedPair& pair, const sim::Impairment& impairment) {
    return fmt::format("{}.{}", pair.ours_is(Role::Client) ? "ours-client" : "ours-server", impairment.name);
}

// Runs `body(role, impairment, seed)` for ours in each role at each impairment, each seed.
template <class Body>
void for_each_pairing(std::uint64_t fixed_seed, Body body) {
    for (const Role role : {Role::Client, Role::Server}) {
        for (const sim::Impairment& impairment : kImpairments) {
            for (const std::uint64_t seed : sim::scenario_seeds(fixed_seed)) {
                SCOPED_TRACE(testing::Message() << (role == Role::Client ? "ours client" : "ours server") << ", "
                                                << impairment.name << ": replay with HALLET_SIM_SEED=" << seed);
                // An ASSERT that fails in the body returns from the body alone, so the remaining
                // roles, impairments and seeds still run, each under its own trace. For the same
                // reason a body has to return nothing.
                body(role, impairment, seed);
            }
        }
    }
}

bool captured(const sim::Simulator& simulator, std::string_view packet_type) {
    for (const sim::CaptureRecord& record : simulator.capture()) {
        // Searches within the string, so "0-RTT" is found in "Initial+0-RTT" as well as on its
        // own.
        if (record.packet_types.find(packet_type) != std::string::npos) return true;
    }
    return false;
}

bool stream_done(const sim::AppNode& node, std::uint64_t id) {
    // A stream the node has no record of counts as not done, so a wait can begin before the peer
    // has heard of the stream. A reset ends a stream just as a FIN does.
    const std::optional<sim::StreamRecord> s = node.stream(id);
    return s && (s->fin_received || s->reset_code);
}

// Compares the two directions within one side's record, which fits an echo. For a one-way stream
// the receiver's hash has to be compared with the other side's sent hash instead.
bool hashes_match(const sim::StreamRecord& record) { return record.received_sha256 == record.sent_sha256; }

// A transfer's size: short for the default run, long with HALLET_SIM_LONG set.
std::uint64_t sized(std::uint64_t bytes, std::uint64_t long_bytes) { return sim::long_mode() ? long_bytes : bytes; }

// Our side's transport settings: the node's defaults (datagrams on) changed by `adjust`.
std::shared_ptr<const config::TransportConfig> our_transport(
    const std::function<void(config::TransportConfig&)>& adjust) {
    auto transport = std::make_shared<config::TransportConfig>();
    // A caller's object takes the place of the node's own transport settings, so the datagram
    // buffer has to be set again here, at 1 MiB. The adjustment runs afterwards and can therefore
    // override it.
    transport->datagram_receive_buffer_size(std::size_t{1} << 20);
    adjust(*transport);
    return transport;
}

// Our connection and libngtcp2, both echoing what a client sends, on the row's link.
std::unique_ptr<MixedPair> echoing_pair(Role role, const sim::Impairment& impairment, std::uint64_t seed) {
    // Our side takes seed + 1 and libngtcp2 takes seed, whichever role each plays. Both are told
    // to echo, so the caller need not care which of them is the server.
    sim::ConnectionNodeSettings ours = our_settings(role, seed + 1);
    ours.echo = true;
    Ngtcp2PeerConfig theirs = their_settings(role, seed);
    theirs.echo = true;
    const sim::LinkConfig link = sim::impaired_link(impairment);
    return std::make_unique<MixedPair>(seed, role, link, link, std::move(ours), theirs);
}

// The client sends `bytes` and a FIN on a new bidirectional stream and waits, at most `limit`,
// for the echo to end: the client's record of the stream, or none when it did not end.
std::optional<sim::StreamRecord> echo_on_new_stream(MixedPair& pair, std::uint64_t bytes, Duration limit) {
    // Needs no finished handshake: with a resumed client the stream opens at once and its data
    // leaves early. An empty result covers both a stream that could not be opened and an echo that
    // did not end in time, and callers still have to check the size and the hash.
    sim::AppNode& client = pair.client();
    const std::optional<std::uint64_t> stream = client.open_bidi_stream();
    if (!stream) return std::nullopt;
    client.send_pattern(*stream, bytes, true);
    // The limit counts from this call, unlike the simulator's own run_until, which takes a point
    // in time.
    if (!pair.run_until([&] { return client.stream_finished(*stream); }, limit)) return std::nullopt;
    return client.stream(*stream);
}

// The same header check through a MixedPair, with ours fixed as the server. The second row's ALPN
// is one the client does not offer, so the first packet fails while the connection is still
// created and must still hold the header.
TEST(QuicInterop, OurServerKeepsTheProxyHeaderOfTheFirstInitialEvenWhenItFails) {
    const std::vector<std::uint8_t> proxy_header = {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d,
                                                    0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a};
    struct Row {
        const char* name;
        std::vector<std::string> server_alpn;
        bool fails;
    };
    const Row rows[] = {{"alpn-agreed", {"zuk/1.0"}, false}, {"alpn-refused", {"other/1"}, true}};
    const std::uint64_t seed = sim::seed_from_env(1810);
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.name << ": replay with HALLET_SIM_SEED=" << seed);
        sim::ConnectionNodeSettings settings = our_settings(Role::Server, seed + 1);
        settings.alpn = row.server_alpn;
        settings.ppv2_header = proxy_header;
        MixedPair pair(seed, Role::Server, sim::LinkConfig{}, sim::LinkConfig{}, settings,
                       their_settings(Role::Server, seed));
        ASSERT_TRUE(pair.run_until([&] { return pair.ours->connection() != nullptr; }, Duration::from_secs(1)));
        EXPECT_EQ(pair.ours->first_packet_error().has_value(), row.fails);
        ASSERT_TRUE(pair.ours->connection()->ppv2_header.has_value());
        EXPECT_TRUE(std::equal(proxy_header.begin(), proxy_header.end(),
                               pair.ours->connection()->ppv2_header->span().begin(),
                               pair.ours->connection()->ppv2_header->span().end()));
        pair.report(std::string("proxy-header.") + row.name, 0, true);
    }
}

TEST(QuicInterop, OurServerSendsARetryThatTheNgtcp2ClientAnswersWithItsToken) {
    const std::uint64_t seed = sim::seed_from_env(1813);
    SCOPED_TRACE(testing::Message() << "replay with HALLET_SIM_SEED=" << seed);
    sim::ConnectionNodeSettings settings = our_settings(Role::Server, seed + 1);
    settings.retry = true;
    MixedPair pair(seed, Role::Server, sim::LinkConfig{}, sim::LinkConfig{}, settings,
                   their_settings(Role::Server, seed));
    // The connection exists once an Initial came back with a token that opened.
    ASSERT_TRUE(pair.run_until([&] { return pair.ours->connection() != nullptr; }, Duration::from_secs(1)))
        << pair.sim.capture_tail(10);
    // One Retry and no bad token together mean that the client's second Initial brought back the
    // token and that it opened at the first try.
    EXPECT_EQ(pair.ours->retries_sent(), 1U);
    EXPECT_EQ(pair.ours->bad_tokens(), 0U);
    EXPECT_FALSE(pair.ours->first_packet_error().has_value());
    EXPECT_TRUE(pair.theirs->ended().empty()) << pair.theirs->ended();
    // The three datagrams are the client's Initial, our Retry and the Initial with the token. The
    // ASSERT also guards the index used in the next check.
    ASSERT_GE(pair.sim.capture().size(), 3U);
    EXPECT_EQ(pair.sim.capture()[1].packet_types, "Retry");
    pair.report("retry-from-ours", 0, true);
}

// Tries three QUIC versions with three TLS suites, nine handshakes for each pairing and seed, and
// reads the results from our TLS session as well as from both nodes.
TEST(QuicInterop, OursHandshakesWithNgtcp2OnEachVersionAndSuite) {
    struct Suite {
        std::uint16_t code;
        const char* priority;  // the libngtcp2 side offers or accepts this suite only
    };
    // Each priority string first removes all versions and ciphers and then adds back TLS 1.3 and a
    // single cipher. Our side is left at its defaults, so the suite both end up with is decided by
    // libngtcp2 and must equal the code beside it.
    const Suite suites[] = {{0x1301, "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM"},
                            {0x1302, "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM"},
                            {0x1303, "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+CHACHA20-POLY1305"}};
    const std::uint32_t versions[] = {0x00000001, 0xff00001d, 0xff000020};
    for_each_pairing(1840, [&](Role role, const sim::Impairment& impairment, std::uint64_t seed) {
        for (const std::uint32_t version : versions) {
            for (const Suite& suite : suites) {
                SCOPED_TRACE(testing::Message() << fmt::format("version {:#010x}, suite {:#06x}", version, suite.code));
                sim::ConnectionNodeSettings ours = our_settings(role, seed + 1);
                // Both sides are set to the same version, because either of them may be the client
                // that offers it.
                ours.version = version;
                Ngtcp2PeerConfig theirs = their_settings(role, seed);
                theirs.version = version;
                theirs.priority = suite.priority;
                const sim::LinkConfig link = sim::impaired_link(impairment);
                MixedPair pair(seed, role, link, link, ours, theirs);
                ASSERT_TRUE(pair.handshake(Duration::from_secs(10))) << pair.sim.capture_tail(20);
                EXPECT_EQ(pair.ours->version(), version);
                EXPECT_EQ(pair.theirs->version(), version);
                connection::Connection& connection = *pair.ours->connection();
                // The connection holds its TLS session through a general interface; the cast
                // reaches the concrete type that knows the suite, and gives null if another kind
                // of session is in use.
                const auto* tls = dynamic_cast<const hallet_proto_tls::crypto::tls::TlsSession*>(connection.tls.get());
                ASSERT_NE(tls, nullptr);
                EXPECT_EQ(tls->negotiated_suite(), static_cast<hallet_proto_tls::crypto::tls::CipherSuite>(suite.code));
                const std::optional<std::any> data = connection.handshake_data();
                ASSERT_TRUE(data.has_value());
                // The pointer form of any_cast gives null for another type where the reference
                // form would throw. The pointer leads into data, so data has to stay alive while
                // handshake is used.
                const auto* handshake = std::any_cast<hallet_proto_tls::crypto::tls::HandshakeData>(&*data);
                ASSERT_NE(handshake, nullptr);
                ASSERT_TRUE(handshake->protocol.has_value());
                EXPECT_EQ(std::string(handshake->protocol->begin(), handshake->protocol->end()), "zuk/1.0");
                EXPECT_TRUE(pair.ours->ended().empty()) << pair.ours->ended();
                EXPECT_TRUE(pair.theirs->ended().empty()) << pair.theirs->ended();
                pair.report(
                    fmt::format("handshake.{}.{:#010x}.{:#06x}", row_name(pair, impairment), version, suite.code), 0,
                    true);
            }
        }
    });
}

TEST(QuicInterop, OursEchoesAStreamAndDatagramsWithNgtcp2InBothRoles) {
    for_each_pairing(1820, [&](Role role, const sim::Impairment& impairment, std::uint64_t seed) {
        // The client gets seed and the server seed + 1 in either role. When ours is the server it
        // takes seed + 1 and libngtcp2 takes seed; when ours is the client it is the other way
        // round.
        sim::ConnectionNodeSettings ours = our_settings(role, seed + (role == Role::Server ? 1 : 0));
        ours.echo = true;
        Ngtcp2PeerConfig theirs = their_settings(role, seed + (role == Role::Client ? 1 : 0));
        theirs.echo = true;
        // The link is built by hand to fix the delay at 10 ms; only the three impairment rates
        // come from the row.
        sim::LinkConfig link;
        link.delay = Duration::from_millis(10);
        link.loss = impairment.loss;
        link.reorder = impairment.reorder;
        link.corrupt = impairment.corrupt;
        MixedPair pair(seed, role, link, link, ours, theirs);
        const sim::EchoOutcome outcome = sim::run_echo(pair.sim, pair.client(), pair.server(), 10 << 20, 1000);
        ASSERT_TRUE(outcome.handshake) << pair.sim.capture_tail(20);
        ASSERT_TRUE(outcome.echoed) << pair.sim.capture_tail(20);
        EXPECT_EQ(outcome.stream->received_sha256, outcome.stream->sent_sha256);
        EXPECT_TRUE(outcome.server_ended);
        // Only the common part of the text is checked, since the server may be either
        // implementation and they word the rest of a close differently.
        EXPECT_NE(pair.server().ended().find("closed by peer"), std::string::npos) << pair.server().ended();
        // With loss the number of returned datagrams depends on the seed, so it is checked only on
        // the clean link.
        if (impairment.loss == 0) {
            EXPECT_EQ(outcome.datagrams_back, 1000U);
        }
        pair.report(std::string("echo.") + impairment.name, outcome.stream->received, hashes_match(*outcome.stream));
    });
}

// Loads one connection with 100 echoed streams, a unidirectional stream each way and 1000
// datagrams, and checks each stream by size and hash.
TEST(QuicInterop, OursCarriesManyStreamsUniStreamsAndDatagramsWithNgtcp2) {
    constexpr int kStreams = 100;
    constexpr int kDatagramCount = 1000;
    const std::uint64_t uni_bytes = sized(100'000, 4 << 20);
    const std::uint64_t stream_bytes = sized(10'000, 200'000);
    for_each_pairing(1841, [&](Role role, const sim::Impairment& impairment, std::uint64_t seed) {
        const std::unique_ptr<MixedPair> made = echoing_pair(role, impairment, seed);
        MixedPair& pair = *made;
        ASSERT_TRUE(pair.handshake(Duration::from_secs(10))) << pair.sim.capture_tail(20);
        sim::AppNode& client = pair.client();
        sim::AppNode& server = pair.server();
        // All streams are open at once: the peers' limit of 100 concurrent streams is reached.
        std::vector<std::uint64_t> streams;
        for (int i = 0; i < kStreams; ++i) {
            const std::optional<std::uint64_t> id = client.open_bidi_stream();
            ASSERT_TRUE(id.has_value()) << "stream " << i;
            streams.push_back(*id);
            // Each stream is one byte longer than the one before, 10,000 to 10,099 in the short
            // run, so bytes delivered to the wrong stream change a size. The total there is
            // 1,004,950 bytes.
            client.send_pattern(*id, stream_bytes + static_cast<std::uint64_t>(i), true);
        }
        // One stream in each direction, because the receiver cannot echo on either. The first is
        // judged by the server's record and the second by the client's.
        const std::optional<std::uint64_t> up = pair.open_uni_stream(Role::Client);
        const std::optional<std::uint64_t> down = pair.open_uni_stream(Role::Server);
        ASSERT_TRUE(up && down);
        client.send_pattern(*up, uni_bytes, true);
        server.send_pattern(*down, uni_bytes, true);
        for (int i = 0; i < kDatagramCount; ++i)
            client.send_datagram(std::vector<std::uint8_t>(200, static_cast<std::uint8_t>(i)));
        const bool done = pair.run_until(
            [&] {
                // Datagrams are left out of this condition: on a lossy link some never arrive, and
                // a wait for all of them would run to the limit.
                for (const std::uint64_t id : streams) {
                    if (!client.stream_finished(id)) return false;
                }
                return server.stream_finished(*up) && client.stream_finished(*down);
            },
            Duration::from_secs(300));
        ASSERT_TRUE(done) << pair.sim.capture_tail(20);
        // Datagrams still on their way get a moment to land.
        pair.sim.run_for(Duration::from_millis(200));
        bool all_match = true;
        std::uint64_t bytes = 0;
        for (std::size_t i = 0; i < streams.size(); ++i) {
            const sim::StreamRecord s = *client.stream(streams[i]);
            EXPECT_EQ(s.received, stream_bytes + i);
            all_match = all_match && hashes_match(s);
            bytes += s.received;
        }
        EXPECT_TRUE(all_match);
        EXPECT_EQ(server.stream(*up)->received, uni_bytes);
        EXPECT_EQ(server.stream(*up)->received_sha256, client.stream(*up)->sent_sha256);
        EXPECT_EQ(client.stream(*down)->received, uni_bytes);
        EXPECT_EQ(client.stream(*down)->received_sha256, server.stream(*down)->sent_sha256);
        // Datagrams are unreliable: all of them arrive on a clean link, most on a lossy one
        // (the echoes cross it twice).
        const bool clean = impairment.loss == 0;
        // The lossy floor at the server is 1000 * 3 / 4 = 750. At the client it is 1000 * 3 / 5 =
        // 600, lower because an echo has two chances to be lost.
        EXPECT_GE(server.datagrams_received(),
                  clean ? std::size_t{kDatagramCount} : std::size_t{kDatagramCount * 3 / 4});
        EXPECT_GE(client.datagrams_received(),
                  clean ? std::size_t{kDatagramCount} : std::size_t{kDatagramCount * 3 / 5});
        pair.report("streams-uni-datagrams." + row_name(pair, impairment), bytes, all_match);
    });
}

TEST(QuicInterop, OursMovesDataThroughTinyWindowsWithNgtcp2) {
    // 4 KiB per stream and 8 KiB per connection on both sides: each sender blocks again and
    // again, says so, and goes on as the reader hands out credit.
    for_each_pairing(1842, [&](Role role, const sim::Impairment& impairment, std::uint64_t seed) {
        sim::ConnectionNodeSettings ours = our_settings(role, seed + 1);
        ours.echo = true;
        // These are our receive windows and limit what libngtcp2 may send; the matching values set
        // on theirs limit us. Both are needed for the two directions of the echo to run short of
        // credit.
        ours.transport = our_transport([](config::TransportConfig& transport) {
            transport.stream_receive_window(VarInt(4096));
            transport.receive_window(VarInt(8192));
        });
        Ngtcp2PeerConfig theirs = their_settings(role, seed);
        theirs.echo = true;
        theirs.stream_window = 4096;
        theirs.max_data = 8192;
        const sim::LinkConfig link = sim::impaired_link(impairment);
        MixedPair pair(seed, role, link, link, ours, theirs);
        // The short run sends 256 KiB, which is 64 stream windows of 4 KiB, so a transfer that
        // finishes proves that credit was renewed many times.
        const sim::EchoOutcome outcome = sim::run_echo(pair.sim, pair.client(), pair.server(),
                                                       sized(256 * 1024, 4 << 20), 0);
        ASSERT_TRUE(outcome.echoed) << pair.sim.capture_tail(20);
        EXPECT_TRUE(hashes_match(*outcome.stream));
        // Credit went both ways, stream by stream and for the connection. (Neither side says
        // it is blocked on the wire: ours sends no *_BLOCKED frame by design, and libngtcp2
        // 0.12 sent none either.)
        const connection::ConnectionStats stats = pair.ours->connection()->stats();
        // The tx counters are credit we granted, the rx counters credit libngtcp2 granted. All
        // four must move, because data flows both ways and exceeds both the stream and the
        // connection window.
        EXPECT_GT(stats.frame_tx.max_stream_data, 0U);
        EXPECT_GT(stats.frame_rx.max_stream_data, 0U);
        EXPECT_GT(stats.frame_tx.max_data, 0U);
        EXPECT_GT(stats.frame_rx.max_data, 0U);
        pair.report("tiny-windows." + row_name(pair, impairment), outcome.stream->received,
                    hashes_match(*outcome.stream));
    });
}

TEST(QuicInterop, OursResetsAndStopsStreamsWithNgtcp2BothWays) {
    // Four bidirectional streams of the client: the client resets one and stops another, the
    // server does the same to two of its echoes; every reset carries its code across.
    constexpr std::uint64_t kClientResets = 7;
    constexpr std::uint64_t kServerStops = 9;
    constexpr std::uint64_t kServerResets = 11;
    constexpr std::uint64_t kClientStops = 13;
    for_each_pairing(1843, [&](Role role, const sim::Impairment& impairment, std::uint64_t seed) {
        const std::unique_ptr<MixedPair> made = echoing_pair(role, impairment, seed);
        MixedPair& pair = *made;
        ASSERT_TRUE(pair.handshake(Duration::from_secs(10))) << pair.sim.capture_tail(20);
        sim::AppNode& client = pair.client();
        sim::AppNode& server = pair.server();
        std::uint64_t streams[4];
        for (std::uint64_t& id : streams) {
            const std::optional<std::uint64_t> opened = client.open_bidi_stream();
            ASSERT_TRUE(opened.has_value());
            id = *opened;
            // No FIN is sent, so both directions of the stream are still open when the resets and
            // stops are issued.
            client.send_pattern(id, 1000, false);
        }
        const std::uint64_t client_reset = streams[0];
        const std::uint64_t server_stopped = streams[1];
        const std::uint64_t server_reset = streams[2];
        const std::uint64_t client_stopped = streams[3];
        // Each stream has reached the server, and its echo the client.
        ASSERT_TRUE(pair.run_until(
            [&] {
                // Waiting for all 1000 bytes in both directions does two things: the server knows
                // each stream before it acts on it, and the server's echo has really begun before
                // it is reset or stopped.
                for (const std::uint64_t id : streams) {
                    const auto there = server.stream(id);
                    const auto back = client.stream(id);
                    if (!there || there->received < 1000 || !back || back->received < 1000) return false;
                }
                return true;
            },
            Duration::from_secs(10)))
            << pair.sim.capture_tail(20);
        // Taken just before the four actions, so that the later checks count only the frames that
        // these cause.
        const connection::ConnectionStats before = pair.ours->connection()->stats();
        pair.reset_stream(Role::Client, client_reset, kClientResets);
        pair.stop_sending(Role::Server, server_stopped, kServerStops);
        pair.reset_stream(Role::Server, server_reset, kServerResets);
        pair.stop_sending(Role::Client, client_stopped, kClientStops);
        // A side that stopped a stream does not read it any more: its own frames count show
        // the peer's answer; the libngtcp2 side still reports the code.
        const Role ours_role = pair.ours_is(Role::Client) ? Role::Client : Role::Server;
        // When our side is the stopper this is true at once, because our record will not show the
        // reset; the frame counter in the condition below stands in for it.
        const auto answered = [&](Role stopper, std::uint64_t id) {
            if (stopper == ours_role) return true;
            return stream_done(pair.side(stopper), id);
        };
        const bool done = pair.run_until(
            [&] {
                return stream_done(server, client_reset) && stream_done(client, server_reset) &&
                       answered(Role::Server, server_stopped) && answered(Role::Client, client_stopped) &&
                       pair.ours->connection()->stats().frame_rx.reset_stream >= before.frame_rx.reset_stream + 2;
            },
            Duration::from_secs(20));
        ASSERT_TRUE(done) << pair.sim.capture_tail(20);
        EXPECT_EQ(server.stream(client_reset)->reset_code, kClientResets);
        EXPECT_EQ(client.stream(server_reset)->reset_code, kServerResets);
        const Role theirs_role = other(ours_role);
        // Picks the stream that libngtcp2 stopped, which our side had to answer with a reset. The
        // expected code is the stopper's: 9 if libngtcp2 is the server, 13 if it is the client.
        const std::uint64_t theirs_stopped = theirs_role == Role::Server ? server_stopped : client_stopped;
        EXPECT_EQ(pair.side(theirs_role).stream(theirs_stopped)->reset_code,
                  theirs_role == Role::Server ? kServerStops : kClientStops);
        const connection::ConnectionStats after = pair.ours->connection()->stats();
        // A lower bound and not an exact count, since a lost frame is sent again and counted
        // again.
        EXPECT_GE(after.frame_rx.stop_sending, before.frame_rx.stop_sending + 1);
        EXPECT_GE(after.frame_tx.stop_sending, before.frame_tx.stop_sending + 1);
        EXPECT_TRUE(pair.ours->ended().empty()) << pair.ours->ended();
        EXPECT_TRUE(pair.theirs->ended().empty()) << pair.theirs->ended();
        pair.report("resets-and-stops." + row_name(pair, impairment), 4000, true);
    });
}

// Sends half of an echo, starts a key update from the chosen side, then sends the rest, so that
// data crosses the change of keys. The whole set of pairings runs twice, once for each side as the
// starter.
TEST(QuicInterop, OursUpdatesKeysWithNgtcp2WhicheverSideStarts) {
    const std::uint64_t half = sized(256 * 1024, 8 << 20);
    for (const bool ours_start : {true, false}) {
        for_each_pairing(1844, [&](Role role, const sim::Impairment& impairment, std::uint64_t seed) {
            SCOPED_TRACE(ours_start ? "ours starts" : "ngtcp2 starts");
            const std::unique_ptr<MixedPair> made = echoing_pair(role, impairment, seed);
            MixedPair& pair = *made;
            ASSERT_TRUE(pair.handshake(Duration::from_secs(10))) << pair.sim.capture_tail(20);
            sim::AppNode& client = pair.client();
            const std::optional<std::uint64_t> stream = client.open_bidi_stream();
            ASSERT_TRUE(stream.has_value());
            client.send_pattern(*stream, half, false);
            pair.sim.run_for(Duration::from_millis(200));
            // Remembered because the check at the end asks only that the count grew, not for a
            // fixed value.
            const std::uint64_t their_updates = pair.theirs->peer().stats().key_updates;
            // Waits for the handshake to be confirmed and any update under way to be answered.
            const Role starter = ours_start == pair.ours_is(Role::Client) ? Role::Client : Role::Server;
            // The condition makes the attempt itself and is repeated until one succeeds, so the
            // update has started when the wait ends.
            ASSERT_TRUE(pair.run_until([&] { return pair.initiate_key_update(starter); }, Duration::from_secs(10)));
            client.send_pattern(*stream, half, true);
            ASSERT_TRUE(pair.run_until([&] { return client.stream_finished(*stream); }, Duration::from_secs(300)))
                << pair.sim.capture_tail(20);
            // libngtcp2 derives a phase's successor keys a while after the phase starts, which
            // is when its count moves.
            pair.sim.run_for(Duration::from_secs(1));
            const sim::StreamRecord result = *client.stream(*stream);
            // Both halves must be back, 512 KiB in the short run; a packet that could not be
            // opened under the new keys for good would leave the echo incomplete.
            EXPECT_EQ(result.received, 2 * half);
            EXPECT_TRUE(hashes_match(result));
            EXPECT_GT(pair.theirs->peer().stats().key_updates, their_updates);
            // A KEY_UPDATE_ERROR (or any other) would have ended the connection.
            EXPECT_TRUE(pair.ours->ended().empty()) << pair.ours->ended();
            EXPECT_TRUE(pair.theirs->ended().empty()) << pair.theirs->ended();
            pair.report(
                fmt::format("key-update.{}.{}", ours_start ? "by-ours" : "by-ngtcp2", row_name(pair, impairment)),
                result.received, hashes_match(result));
        });
    }
}

// Makes two connections per pairing: the first only earns a ticket, the second resumes with it and
// sends its data early. The echo must be complete whether the server takes the early data or
// refuses it.
TEST(QuicInterop, OursResumesWithNgtcp2AndSendsEarlyDataAcceptedOrRejected) {
    const std::uint64_t bytes = sized(100'000, 4 << 20);
    for (const bool accept : {true, false}) {
        for_each_pairing(1845, [&](Role role, const sim::Impairment& impairment, std::uint64_t seed) {
            SCOPED_TRACE(accept ? "accepted" : "rejected");
            const sim::LinkConfig link = sim::impaired_link(impairment);
            sim::ConnectionNodeSettings ours = our_settings(role, seed + 1);
            ours.echo = true;
            Ngtcp2PeerConfig theirs = their_settings(role, seed);
            theirs.echo = true;
            // Set before the first connection and kept in the same settings for the second, so
            // that a libngtcp2 server can open the ticket it issued earlier.
            theirs.ticket_key = kestrune::testing::Ngtcp2Peer::new_ticket_key();
            // A first connection leaves the client a ticket (and our side the TLS state that
            // keys it: a client's ticket cache, a server's ticket key).
            {
                MixedPair first(seed, role, link, link, ours, theirs);
                ASSERT_TRUE(first.handshake(Duration::from_secs(10))) << first.sim.capture_tail(20);
                // The ticket is kept by whichever side is the client: in our crypto
                // configuration's cache, or in the libngtcp2 peer's resumption data. It comes
                // after the handshake, hence the wait.
                const auto has_ticket = [&] {
                    if (first.ours_is(Role::Client)) return first.ours->client_crypto()->tickets().size() > 0;
                    return first.theirs->peer().resumption().has_value();
                };
                ASSERT_TRUE(first.run_until(has_ticket, Duration::from_secs(5)));
                if (role == Role::Client) {
                    // Carries the ticket cache over. A new client configuration would start with
                    // an empty cache and make a full handshake with no early data. When the row
                    // expects a refusal, it is the libngtcp2 server that refuses.
                    ours.client_crypto = first.ours->client_crypto();
                } else if (accept) {
                    // The new server must be able to open the old ticket, which it can only do
                    // with the state that issued it.
                    ours.server_crypto = first.ours->server_crypto();
                } else {
                    // A server that refuses early data, with a configuration of its own: the
                    // ticket resumes nothing there, and the 0-RTT packets are never opened.
                    ours.max_early_data = 0;
                }
                theirs.resumption = first.theirs->peer().resumption();
            }
            theirs.accept_early_data = accept;
            MixedPair pair(seed + 2, role, link, link, ours, theirs);
            // Opened before the handshake: the stream's first bytes go out as 0-RTT.
            const std::optional<sim::StreamRecord> echoed = echo_on_new_stream(pair, bytes, Duration::from_secs(120));
            ASSERT_TRUE(echoed.has_value()) << pair.sim.capture_tail(20);
            const sim::StreamRecord& result = *echoed;
            EXPECT_EQ(result.received, bytes);
            EXPECT_TRUE(hashes_match(result));
            // Expected in the rejected rows as well, since the client sends before it learns the
            // server's decision. The bytes still have to arrive, this time after the handshake.
            EXPECT_TRUE(captured(pair.sim, "0-RTT"));
            // A client learns whether its early data was taken; a server took it when it
            // enabled it.
            const connection::Connection& connection = *pair.ours->connection();
            EXPECT_EQ(role == Role::Client ? connection.accepted_0rtt() : connection.early_data_enabled, accept);
            EXPECT_EQ(pair.theirs->peer().early_data_accepted(), accept);
            pair.report(fmt::format("0-rtt-{}.{}", accept ? "accepted" : "rejected", row_name(pair, impairment)),
                        result.received, hashes_match(result));
        });
    }
}

TEST(QuicInterop, OurClientFollowsANgtcp2RetryAndEndsOnItsVersionNegotiation) {
    struct Row {
        const char* name;
        std::uint32_t version;  // what our client offers
        bool retry;
    };
    // The second version ends in 0x21, draft 33, which the libngtcp2 server does not speak, so it
    // answers with a Version Negotiation packet. The wait is chosen by the retry flag: one row
    // must connect, the other must end.
    const Row rows[] = {{"retry", 0x00000001, true}, {"version-negotiation", 0xff000021, false}};
    const std::uint64_t seed = sim::seed_from_env(1846);
    for (const Row& row : rows) {
        for (const sim::Impairment& impairment : kImpairments) {
            SCOPED_TRACE(testing::Message()
                         << row.name << ", " << impairment.name << ": replay with HALLET_SIM_SEED=" << seed);
            sim::ConnectionNodeSettings ours = our_settings(Role::Client, seed + 1);
            ours.version = row.version;
            Ngtcp2PeerConfig theirs = their_settings(Role::Client, seed);
            theirs.retry = row.retry;
            const sim::LinkConfig link = sim::impaired_link(impairment);
            MixedPair pair(seed, Role::Client, link, link, ours, theirs);
            if (row.retry) {
                ASSERT_TRUE(pair.handshake(Duration::from_secs(10))) << pair.sim.capture_tail(20);
                EXPECT_TRUE(captured(pair.sim, "Retry"));
                EXPECT_TRUE(pair.ours->ended().empty()) << pair.ours->ended();
            } else {
                ASSERT_TRUE(pair.run_until([&] { return !pair.ours->ended().empty(); }, Duration::from_secs(10)))
                    << pair.sim.capture_tail(20);
                // This is our own wording of the ending. The capture is checked next so that the
                // ending is tied to a packet that was really on the link.
                EXPECT_EQ(pair.ours->ended(), "peer doesn't implement any supported version");
                EXPECT_TRUE(captured(pair.sim, "VN"));
            }
            pair.report(fmt::format("{}.{}", row.name, row_name(pair, impairment)), 0, true);
        }
    }
}

// Changes the client's port as the server sees it while an echo is running, and checks that our
// server moves to the new address, challenges it and finishes the transfer.
TEST(QuicInterop, OurServerValidatesANgtcp2ClientsNewAddressMidTransfer) {
    const std::uint64_t bytes = sized(2 << 20, 16 << 20);
    const std::uint64_t seed = sim::seed_from_env(1847);
    for (const sim::Impairment& impairment : kImpairments) {
        SCOPED_TRACE(testing::Message() << impairment.name << ": replay with HALLET_SIM_SEED=" << seed);
        sim::ConnectionNodeSettings ours = our_settings(Role::Server, seed + 1);
        ours.echo = true;
        sim::Address rebound = kClientAddress;
        rebound.port = 50'001;
        // 20 Mbit/s both ways, and the NAT rebinds the client while the echo is under way (a
        // new address during the handshake is dropped, as it must be: the rebinding waits
        // for the handshake to end, however long the losses make it).
        sim::LinkConfig link = sim::impaired_link(impairment);
        // The rate stretches the transfer: 2 MiB is 16,777,216 bits, about 0.84 s at 20 Mbit/s, so
        // the change after 500 ms comes before the echo can be complete.
        link.rate_bits_per_second = 20'000'000;
        MixedPair pair(seed, Role::Server, link, link, ours, their_settings(Role::Server, seed));
        ASSERT_TRUE(pair.handshake(Duration::from_secs(10))) << pair.sim.capture_tail(20);
        const sim::Instant rebinding = pair.sim.now() + Duration::from_millis(500);
        // Added to the live link once the handshake is over, and only in the direction from the
        // client, since that is where a NAT changes the source address.
        pair.sim.up().config().rewrites.push_back({rebinding, rebound, true});
        const std::optional<sim::StreamRecord> echoed = echo_on_new_stream(pair, bytes, Duration::from_secs(300));
        ASSERT_TRUE(echoed.has_value()) << pair.sim.capture_tail(20);
        const sim::StreamRecord& result = *echoed;
        EXPECT_EQ(result.received, bytes);
        EXPECT_TRUE(hashes_match(result));
        EXPECT_GT(pair.sim.now(), rebinding) << "ended before the rebinding";
        connection::Connection& connection = *pair.ours->connection();
        EXPECT_EQ(connection.remote_address(), rebound);
        // Taken with the PATH_CHALLENGE count below, this shows that the new address was validated
        // by an exchange on the path and not merely adopted.
        EXPECT_TRUE(connection.path.validated);
        EXPECT_GT(connection.stats().frame_tx.path_challenge, 0U);
        EXPECT_TRUE(pair.ours->ended().empty()) << pair.ours->ended();
        pair.report("nat-rebinding." + row_name(pair, impairment), result.received, hashes_match(result));
    }
}

TEST(QuicInterop, OurServerSendsAtMostThreeTimesWhatASilencedNgtcp2ClientSent) {
    const std::uint64_t seed = sim::seed_from_env(1848);
    for (const sim::Impairment& impairment : kImpairments) {
        SCOPED_TRACE(testing::Message() << impairment.name << ": replay with HALLET_SIM_SEED=" << seed);
        // The client's first Initial may get through; everything after it is lost.
        sim::LinkConfig up = sim::impaired_link(impairment);
        // Anything the client sends later than one nanosecond after the start is lost, and the
        // blackout outlasts the 20 s run, so the server never gets the proof of address that would
        // lift its limit.
        up.blackouts.push_back(
            {sim::kSimulationStart + Duration::from_nanos(1), sim::kSimulationStart + Duration::from_secs(60)});
        MixedPair pair(seed, Role::Server, up, sim::impaired_link(impairment), our_settings(Role::Server, seed + 1),
                       their_settings(Role::Server, seed));
        pair.sim.run_for(Duration::from_secs(20));
        // At most one and not exactly one: an impaired link can lose the first datagram too.
        EXPECT_LE(pair.sim.up().stats().delivered, 1U);
        // A datagram that was delivered may have been corrupted on the way, in which case no
        // connection comes of it and no answer can be expected. Only with a connection must the
        // server have sent something.
        if (pair.sim.up().stats().delivered == 1 && pair.ours->connection() != nullptr) {
            EXPECT_GT(pair.sim.down().stats().sent_bytes, 0U);
        }
        // Holds in each case. With nothing delivered the limit is 0, so the server must have
        // stayed silent; with 1,200 bytes delivered it may send up to 3,600.
        EXPECT_LE(pair.sim.down().stats().sent_bytes, 3 * pair.sim.up().stats().delivered_bytes);
        pair.report("amplification." + row_name(pair, impairment), pair.sim.down().stats().sent_bytes, true);
    }
}

TEST(QuicInterop, OursAndNgtcp2ReportEcnMarksToEachOther) {
    for_each_pairing(1849, [&](Role role, const sim::Impairment& impairment, std::uint64_t seed) {
        // The link carries the marks each sender sets (a link that marked every datagram
        // would re-mark the ones a sender left unmarked, which libngtcp2 rightly takes for a
        // path that mangles ECN).
        constexpr std::uint8_t kEct0 = 2;
        const std::unique_ptr<MixedPair> made = echoing_pair(role, impairment, seed);
        MixedPair& pair = *made;
        ASSERT_TRUE(pair.handshake(Duration::from_secs(10))) << pair.sim.capture_tail(20);
        const std::optional<sim::StreamRecord> echoed = echo_on_new_stream(pair, sized(256 * 1024, 8 << 20),
                                                                           Duration::from_secs(300));
        ASSERT_TRUE(echoed.has_value()) << pair.sim.capture_tail(20);
        const sim::StreamRecord& result = *echoed;
        EXPECT_TRUE(hashes_match(result));
        const connection::Connection& connection = *pair.ours->connection();
        const auto& data = connection.space(connection::SpaceId::Data);
        // What we counted and sent in our ACK_ECN frames, and what libngtcp2 counted in its.
        EXPECT_GT(data.ecn_received.ect0, 0U);
        EXPECT_GT(data.ecn_reported.ect0, 0U);
        // No congestion mark is expected, because nothing on this link sets one; a count here
        // would mean that a mark was changed or misread.
        EXPECT_EQ(data.ecn_received.ce + data.ecn_reported.ce, 0U);
        // Each side still marks ECT(0): neither found the other's counts wanting.
        EXPECT_TRUE(connection.path.ecn_enabled);
        EXPECT_EQ(pair.theirs->last_sent_ecn(), kEct0);
        EXPECT_GT(pair.theirs->sent_with_ecn(kEct0), 10U);
        pair.report("ecn." + row_name(pair, impairment), result.received, hashes_match(result));
    });
}

TEST(QuicInterop, OursClosesWithNgtcp2AndSeesItsClose) {
    for (const bool ours_close : {true, false}) {
        for_each_pairing(1850, [&](Role role, const sim::Impairment& impairment, std::uint64_t seed) {
            SCOPED_TRACE(ours_close ? "ours closes" : "ngtcp2 closes");
            const std::unique_ptr<MixedPair> made = echoing_pair(role, impairment, seed);
            MixedPair& pair = *made;
            ASSERT_TRUE(pair.handshake(Duration::from_secs(10))) << pair.sim.capture_tail(20);
            // The close comes in the middle of an echo: a close that the link loses is sent
            // again for the next packet the peer sends, and the peer keeps sending.
            const std::optional<std::uint64_t> stream = pair.client().open_bidi_stream();
            ASSERT_TRUE(stream.has_value());
            // 1 MiB cannot be echoed within the 100 ms that follow at this link's delay and the
            // sender's starting window, so the close lands on a busy connection.
            pair.client().send_pattern(*stream, 1 << 20, true);
            pair.sim.run_for(Duration::from_millis(100));
            // The cast gives both branches the common base type; without it the conditional would
            // have two unlike node types.
            sim::AppNode& closer = ours_close ? static_cast<sim::AppNode&>(*pair.ours) : *pair.theirs;
            sim::AppNode& peer = ours_close ? static_cast<sim::AppNode&>(*pair.theirs) : *pair.ours;
            closer.close(pair.sim.now(), sim::kCloseCode, sim::kCloseReason);
            ASSERT_TRUE(pair.run_until([&] { return !peer.ended().empty(); }, Duration::from_secs(10)))
                << pair.sim.capture_tail(20);
            // The peer reports the close, so the text follows the implementation that did not
            // close: libngtcp2 puts the code first, ours puts it last in brackets. Code and reason
            // are the same in both.
            EXPECT_EQ(peer.ended(), ours_close ? "closed by peer: 42 Force disconnection on draining"
                                               : "closed by peer: Force disconnection on draining (code 42)");
            // Ours ends after three probe timeouts, closing or draining, and says so once.
            ASSERT_TRUE(pair.run_until([&] { return pair.ours->drained(); }, Duration::from_secs(10)));
            // The extra second gives a second drained event time to appear; checking the count at
            // once would miss a repeated one.
            pair.sim.run_for(Duration::from_secs(1));
            EXPECT_EQ(pair.ours->drained_events(), 1U);
            pair.report(fmt::format("close.{}.{}", ours_close ? "by-ours" : "by-ngtcp2", row_name(pair, impairment)), 0,
                        true);
        });
    }
}

TEST(QuicInterop, OursAndNgtcp2TimeOutAtTheSmallerIdleTimeout) {
    struct Row {
        const char* name;
        std::uint32_t ours_ms;
        std::uint64_t theirs_ms;
    };
    const Row rows[] = {{"ours-smaller", 10'000, 30'000}, {"ngtcp2-smaller", 30'000, 10'000}};
    for (const Row& row : rows) {
        for_each_pairing(1851, [&](Role role, const sim::Impairment& impairment, std::uint64_t seed) {
            SCOPED_TRACE(row.name);
            sim::ConnectionNodeSettings ours = our_settings(role, seed + 1);
            ours.transport = our_transport(
                [&](config::TransportConfig& transport) { transport.max_idle_timeout(VarInt(row.ours_ms)); });
            Ngtcp2PeerConfig theirs = their_settings(role, seed);
            // Our setting is in milliseconds and libngtcp2's in nanoseconds: 10,000 ms becomes
            // 10,000,000,000 ns.
            theirs.idle_timeout_ns = row.theirs_ms * 1'000'000;
            const sim::LinkConfig link = sim::impaired_link(impairment);
            MixedPair pair(seed, role, link, link, ours, theirs);
            ASSERT_TRUE(pair.handshake(Duration::from_secs(10))) << pair.sim.capture_tail(20);
            std::optional<sim::Instant> ours_ended;
            ASSERT_TRUE(pair.run_until(
                [&] {
                    // Our node gives a reason but no time, so the condition notes the simulated
                    // time at which it first sees one. It must not be overwritten later, because
                    // the wait may go on for the libngtcp2 side.
                    if (!ours_ended && !pair.ours->ended().empty()) ours_ended = pair.sim.now();
                    return ours_ended && pair.theirs->peer().closed();
                },
                Duration::from_secs(40)));
            // Each implementation has its own words for the same event, and neither may report a
            // close by its peer: an idle timeout is silent.
            EXPECT_EQ(pair.ours->ended(), "timed out");
            EXPECT_EQ(pair.theirs->ended(), "idle timeout");
            // Both end ten seconds after the last packet that restarted their timers: the
            // handshake's tail (HANDSHAKE_DONE, its acknowledgement and any repair).
            sim::Instant last_packet = sim::kSimulationStart;
            for (const sim::CaptureRecord& record : pair.sim.capture()) {
                // A delivered packet restarts the receiver's timer on arrival, so its arrival
                // counts; for one that was lost only the time of sending exists. The latest of all
                // these is the start of the idle period.
                last_packet = std::max(last_packet, record.fate == sim::Fate::Delivered ? record.arrived : record.sent);
            }
            const sim::Instant theirs_ended = sim::Instant::from_nanos(*pair.theirs->peer().ended_at());
            for (const sim::Instant ended : {*ours_ended, theirs_ended}) {
                // The two sides must end between 9.9 s and 10 s after that moment. If the last
                // packet arrived at 0.30 s, the allowed span is 10.20 s to 10.30 s. The 100 ms
                // covers a side whose timer last restarted on an earlier packet, such as the
                // sender of the last one.
                EXPECT_GE(ended - last_packet, Duration::from_secs(10) - Duration::from_millis(100));
                EXPECT_LE(ended - last_packet, Duration::from_secs(10));
            }
            pair.report(fmt::format("idle-timeout.{}.{}", row.name, row_name(pair, impairment)), 0, true);
        });
    }
}

TEST(QuicInterop, OursAndNgtcp2EndOnTheOthersStatelessReset) {
    // The server forgets the connection; the client's next packets draw stateless resets.
    for_each_pairing(1852, [&](Role role, const sim::Impairment& impairment, std::uint64_t seed) {
        const sim::LinkConfig link = sim::impaired_link(impairment);
        MixedPair pair(seed, role, link, link, our_settings(role, seed + 1), their_settings(role, seed));
        ASSERT_TRUE(pair.handshake(Duration::from_secs(10))) << pair.sim.capture_tail(20);
        sim::AppNode& client = pair.client();
        const std::optional<std::uint64_t> stream = client.open_bidi_stream();
        ASSERT_TRUE(stream.has_value());
        // The stream is left open so that the client can send on it again after the server has
        // forgotten the connection.
        client.send_pattern(*stream, 100'000, false);
        pair.sim.run_for(Duration::from_millis(300));
        if (pair.ours_is(Role::Server)) {
            pair.ours->forget();
        } else {
            pair.theirs->peer().forget();
        }
        // This draws the reset: the server answers only packets that it can no longer match to a
        // connection. On a lossy link the first answer may vanish, and the client's repeats draw
        // another.
        client.send_pattern(*stream, 10'000, true);
        ASSERT_TRUE(pair.run_until([&] { return !client.ended().empty(); }, Duration::from_secs(10)))
            << pair.sim.capture_tail(20);
        // Both implementations use the same words here, so one check serves either role.
        EXPECT_EQ(client.ended(), "reset by peer");
        pair.report("stateless-reset." + row_name(pair, impairment), 110'000, true);
    });
}

}  // namespace
}  // namespace hallet_proto::interop
