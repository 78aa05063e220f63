// Incoming attempts: screening, Retry tokens, buffering limits, the four decisions and the
// Initial close.

#include <gtest/gtest.h>

#include "endpoint_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/test_pki.hpp"  // the fixture's certificates

namespace hallet_proto::endpoint::testing {
namespace {

using kestrune::common::logging::Level;
using kestrune::testing::LogCapture;

// Each differs from the client's address in one part only, port or IP, so a failing case shows
// which part the token is tied to.
const SocketAddress kOtherPort = SocketAddress::v4({127, 0, 0, 1}, 40001);
const SocketAddress kOtherIp = SocketAddress::v4({127, 0, 0, 9}, 40000);

// Clearing first means that `buf` afterwards holds only what this datagram made the endpoint
// write, so a test can open it as the whole answer.
std::optional<DatagramEvent> feed(Endpoint& endpoint, util::Instant now, std::span<const std::uint8_t> bytes,
                                  util::BytesMut& buf, const SocketAddress& from = kClientAddr) {
    buf.clear();
    return endpoint.handle(now, from, std::nullopt, std::nullopt, util::BytesMut::copy_from(bytes), buf);
}

// Moves the attempt out of the event, so the caller now owns it and has to pass it to one of the
// endpoint's decisions. Returns nothing for a missing event or one of another kind.
std::optional<Incoming> take_incoming(std::optional<DatagramEvent>& event) {
    if (!event) return std::nullopt;
    auto* incoming = std::get_if<datagram_event::NewIncoming>(&*event);
    if (incoming == nullptr) return std::nullopt;
    return std::move(incoming->incoming);
}

// Takes the last `t.size` bytes, as an answer is appended behind whatever the buffer already held.
std::vector<std::uint8_t> written(const util::BytesMut& buf, const Transmit& t) {
    return {buf.end() - static_cast<std::ptrdiff_t>(t.size), buf.end()};
}

// Our client asks, the server answers with a Retry, the client comes back with the token.
struct RetryFlow {
    // Runs the flow up to the point where the client has produced its second Initial, but does not
    // show that one to the server. Tests feed `second` themselves, from an address and at a time
    // of their choice.
    RetryFlow()
        : server(make_endpoint_config(), make_server_config(), false, seed_of(1)),
          client(make_endpoint_config(), nullptr, false, seed_of(2)) {
        // This callback and the id generator below capture `this`, so a flow has to stay where it
        // was constructed.
        server.set_wall_clock([this] { return wall; });
        config::ClientConfig config(client_crypto());
        config.first_dcid_generator([this] { return first_dcid; });
        auto connected = client.connect(kStart, config, kServerAddr, "localhost");
        client_handle = connected->first;
        connection = std::move(connected->second);
        client_scid = client.connection_meta(client_handle)->loc_cids.at(0);
        util::BytesMut buf;
        (void)connection->poll_transmit(kStart, 1, buf);
        auto event = feed(server, kStart, buf.span(), buf);
        auto incoming = take_incoming(event);
        // The first Initial carries no token, so the address is still unproven. That is also what
        // allows `retry` to succeed on it.
        EXPECT_FALSE(incoming->remote_address_validated());
        buf.clear();
        auto sent = server.retry(std::move(*incoming), buf);
        EXPECT_TRUE(sent.has_value());
        retry = written(buf, *sent);
        EXPECT_EQ(server.pending_incoming(), 0u);

        // The Retry is addressed to the client's own source id, which routes it to the connection.
        // Handling it makes the client switch to the Retry's source id and store the token.
        auto routed = feed(client, kStart, retry, buf, kServerAddr);
        connection->handle_event(std::move(std::get<datagram_event::ToConnection>(*routed).event));
        buf.clear();
        const auto again = connection->poll_transmit(kStart, 1, buf);
        EXPECT_TRUE(again.has_value());
        second.assign(buf.begin(), buf.end());
    }

    const ConnectionId first_dcid = cid_of(0xd1, 16);
    // The server judges token age by this clock and not by the instant passed to `handle`, so a
    // test ages a token by adding to it.
    std::chrono::sys_seconds wall{std::chrono::seconds(1'700'000'000)};
    Endpoint server;
    Endpoint client;
    ConnectionHandle client_handle;
    std::unique_ptr<Connection> connection;
    ConnectionId client_scid;
    std::vector<std::uint8_t> retry;
    std::vector<std::uint8_t> second;
};

// Reads the packet by offset: first byte, four version bytes, then each id behind its length, the
// token, and a 16-byte tag at the end.
TEST(HalletEndpointRetry, PacketCarriesTokenTagAndFreshTwentyByteSourceId) {
    RetryFlow flow;
    const auto& r = flow.retry;
    // The tag takes 16 bytes, and 7 is the least a header needs: the first byte, four version
    // bytes and two id lengths.
    ASSERT_GT(r.size(), 16u + 7u);
    EXPECT_EQ(r[0] & 0xf0, 0xf0);  // long form, fixed bit, type Retry
    EXPECT_EQ(std::vector<std::uint8_t>(r.begin() + 1, r.begin() + 5), (std::vector<std::uint8_t>{0, 0, 0, 1}));
    EXPECT_EQ(r[5], flow.client_scid.size());
    EXPECT_TRUE(std::equal(flow.client_scid.bytes().begin(), flow.client_scid.bytes().end(), r.begin() + 6));
    // With the client's 8-byte id this is 6 + 8 = 14, so the new id's length sits at offset 14 and
    // the id itself at 15 to 34.
    const std::size_t scid_at = 6 + flow.client_scid.size();
    EXPECT_EQ(r[scid_at], 20u);
    // The tag covers the client's first destination id, which the packet itself does not carry,
    // and then everything in front of the tag. Only someone who saw the client's first Initial can
    // produce it.
    const auto tag = server_crypto()->retry_tag(kV1, flow.first_dcid.bytes(), std::span(r).first(r.size() - 16));
    EXPECT_TRUE(std::equal(tag.begin(), tag.end(), r.end() - 16));
    // The client followed it: its Initial goes to the Retry's source id.
    EXPECT_EQ(std::vector<std::uint8_t>(flow.second.begin() + 6, flow.second.begin() + 26),
              std::vector<std::uint8_t>(r.begin() + static_cast<std::ptrdiff_t>(scid_at) + 1,
                                        r.begin() + static_cast<std::ptrdiff_t>(scid_at) + 21));
}

// The 14 and 15 second cases pin the limit from both sides: a token is refused once its age
// reaches 15 seconds.
TEST(HalletEndpointRetry, TokenChecks) {
    struct Case {
        std::string name;
        SocketAddress from;
        std::int64_t seconds_later;
        bool valid;
    };
    const std::vector<Case> cases{
        {"same address at once", kClientAddr, 0, true},
        {"14 s later", kClientAddr, 14, true},
        {"15 s later", kClientAddr, 15, false},
        {"another port", kOtherPort, 0, false},
        {"another IP", kOtherIp, 0, false},
    };
    for (const auto& c : cases) {
        RetryFlow flow;
        // Started after the flow, so the count below concerns only the second Initial.
        LogCapture logs;
        // Only the wall clock moves. The datagram is still fed at `kStart`, so a refusal can only
        // come from the token's age.
        flow.wall += std::chrono::seconds(c.seconds_later);
        util::BytesMut buf;
        auto event = feed(flow.server, kStart, flow.second, buf, c.from);
        ASSERT_TRUE(event.has_value()) << c.name;
        if (c.valid) {
            auto incoming = take_incoming(event);
            ASSERT_TRUE(incoming.has_value()) << c.name;
            EXPECT_TRUE(incoming->remote_address_validated()) << c.name;
            // The destination id on the wire is now the Retry's source id, so the original one can
            // only have been recovered from the token.
            EXPECT_EQ(incoming->orig_dst_cid(), flow.first_dcid) << c.name;
            EXPECT_EQ(*incoming->retry_src_cid(), incoming->packet().header.dst_cid) << c.name;
            // Index 0 appears again because the first attempt left the endpoint when it was
            // answered with a Retry.
            EXPECT_EQ(
                fmt::format("{}", *incoming),
                fmt::format("Incoming {{ addresses: FourTuple {{ remote: 127.0.0.1:40000, local_ip: None }}, ecn: "
                            "None, retry_src_cid: Some({}), orig_dst_cid: {}, incoming_idx: 0, .. }}",
                            *incoming->retry_src_cid(), flow.first_dcid));
            // An attempt with a valid token is handed back by `retry` and can then be accepted.
            util::BytesMut out;
            auto handed_back = flow.server.retry(std::move(*incoming), out);
            ASSERT_FALSE(handed_back.has_value());
            EXPECT_TRUE(out.empty());
            EXPECT_TRUE(flow.server.accept(std::move(handed_back.error()), kStart, out).has_value()) << c.name;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<datagram_event::Response>(*event)) << c.name;
        // The client derived new keys from the Retry's 20-byte source id, and the server answers
        // under those. The id is read from offset 6 of the second Initial; `first_dcid` would not
        // open the close.
        const auto dcid = ConnectionId(std::span(flow.second).subspan(6, 20));
        const auto close = open_initial_close(buf.span(), dcid);
        ASSERT_TRUE(close.has_value()) << c.name;
        // 0xb is INVALID_TOKEN in the QUIC transport error codes.
        EXPECT_EQ(close->code, 0xbu) << c.name;
        EXPECT_EQ(close->dst_cid, flow.client_scid);
        EXPECT_EQ(logs.count("rejecting invalid stateless retry token"), 1u) << c.name;
        EXPECT_EQ(flow.server.pending_incoming(), 0u);
    }
}

// A first destination id needs at least 8 bytes. A shorter one passes only with a token present
// and a length equal to the endpoint's own ids, since the client may then be using an id from a
// Retry. So 7 bytes with a token fail against 8-byte local ids and pass against 7-byte ones.
TEST(HalletEndpointIncoming, DestinationIdLengthAndUnopenableTokens) {
    const std::vector<std::uint8_t> garbage_token(40, 0x77);
    struct Case {
        std::string name;
        std::size_t dcid_len;
        bool token;
        std::size_t local_cid_len;
        bool attempt;  // else PROTOCOL_VIOLATION
    };
    const std::vector<Case> cases{
        {"7 bytes, no token", 7, false, 8, false},
        {"7 bytes with a token", 7, true, 8, false},
        {"7 bytes with a token, 7-byte local ids", 7, true, 7, true},
        {"8 bytes, no token", 8, false, 8, true},
        {"8 bytes with a token we cannot open", 8, true, 8, true},
    };
    for (const auto& c : cases) {
        Endpoint endpoint(make_endpoint_config(c.local_cid_len), make_server_config(), false, seed_of(3));
        LogCapture logs;
        util::BytesMut buf;
        const ConnectionId dcid = cid_of(0x31, c.dcid_len);
        const std::span<const std::uint8_t> token = c.token ? std::span(garbage_token)
                                                            : std::span<const std::uint8_t>();
        auto event = feed(endpoint, kStart, sealed_initial(dcid, cid_of(0x32, 4), 1200, token), buf);
        if (c.attempt) {
            auto incoming = take_incoming(event);
            ASSERT_TRUE(incoming.has_value()) << c.name;
            // A token that cannot be opened counts as no token: the attempt goes ahead with an
            // unproven address. A token that opens but fails its checks is refused instead, as
            // `TokenChecks` shows.
            EXPECT_FALSE(incoming->remote_address_validated()) << c.name;
            EXPECT_EQ(incoming->orig_dst_cid(), dcid);
            endpoint.ignore(std::move(*incoming));
            continue;
        }
        ASSERT_TRUE(event && std::holds_alternative<datagram_event::Response>(*event)) << c.name;
        const auto close = open_initial_close(buf.span(), dcid);
        ASSERT_TRUE(close.has_value()) << c.name;
        EXPECT_EQ(close->code, 0xau);
        EXPECT_EQ(close->reason, "invalid destination CID length");
        // The answer goes to the id the client gave as its source.
        EXPECT_EQ(close->dst_cid, cid_of(0x32, 4));
        EXPECT_EQ(logs.count("rejecting connection due to invalid DCID length 7"), 1u) << c.name;
        EXPECT_EQ(endpoint.pending_incoming(), 0u);
    }
}

// An attempt's first datagram is not counted, only those that follow. Two more make 2400 bytes,
// which just fits a limit of 2400; under 2399 the second is dropped and 1200 remain. For the
// total, 2400 from the first attempt plus 1200 from the second fit 3600, while under 3599 the last
// one is dropped and 2400 remain.
TEST(HalletEndpointIncoming, BufferLimitsAtAndOneByteOver) {
    // Puts the limit that is not under test far out of reach.
    constexpr std::uint64_t kBig = 1 << 30;
    struct Case {
        std::uint64_t per_attempt, total;
        int to_first, to_second;  // 1200-byte datagrams after each attempt's first
        std::uint64_t buffered;
    };
    const std::vector<Case> cases{
        {2400, kBig, 2, 0, 2400},
        {2399, kBig, 2, 0, 1200},
        {kBig, 3600, 2, 1, 3600},
        {kBig, 3599, 2, 1, 2400},
    };
    for (const auto& c : cases) {
        auto server_config = make_server_config();
        server_config->incoming_buffer_size(c.per_attempt).incoming_buffer_size_total(c.total);
        Endpoint endpoint(make_endpoint_config(), server_config, false, seed_of(4));
        util::BytesMut buf;
        std::vector<Incoming> attempts;
        for (const auto& [fill, more] : {std::pair{0x51, c.to_first}, std::pair{0x52, c.to_second}}) {
            const ConnectionId dcid = cid_of(static_cast<std::uint8_t>(fill));
            auto event = feed(endpoint, kStart, sealed_initial(dcid, cid_of(1), 1200), buf);
            attempts.push_back(*take_incoming(event));
            for (int i = 1; i <= more; ++i) {
                // Nothing is returned whether the datagram was kept or dropped, so the byte
                // counter below is what tells the two apart. The unchanged destination id ties
                // these packets to the undecided attempt.
                EXPECT_FALSE(feed(endpoint, kStart,
                                  sealed_initial(dcid, cid_of(1), 1200, {}, {}, static_cast<std::uint64_t>(i)), buf));
            }
        }
        EXPECT_EQ(endpoint.incoming_buffered_bytes(), c.buffered) << c.per_attempt << " " << c.total;
        // A decision frees what the attempt held.
        for (auto& attempt : attempts) endpoint.ignore(std::move(attempt));
        EXPECT_EQ(endpoint.incoming_buffered_bytes(), 0u);
        EXPECT_EQ(endpoint.pending_incoming(), 0u);
        // The id entries that routed the later datagrams to the attempts must go as well, or they
        // would point at attempts that no longer exist.
        EXPECT_TRUE(endpoint.index().connection_ids_initial.empty());
    }
}

// Uses a real client, because the accepted connection has to process genuine handshake packets.
TEST(HalletEndpointIncoming, DatagramsBufferedWhileUndecidedReachTheAcceptedConnection) {
    Endpoint server(make_endpoint_config(), make_server_config(), false, seed_of(9));
    Endpoint client(make_endpoint_config(), nullptr, false, seed_of(10));
    config::ClientConfig config(client_crypto());
    auto connected = client.connect(kStart, config, kServerAddr, "localhost");
    ASSERT_TRUE(connected.has_value());
    Connection& ours = *connected->second;
    util::BytesMut buf;
    ASSERT_TRUE(ours.poll_transmit(kStart, 1, buf));
    auto event = feed(server, kStart, buf.span(), buf);
    auto incoming = take_incoming(event);
    ASSERT_TRUE(incoming.has_value());

    // Undecided, the client's probes after its timeouts are buffered for the attempt.
    util::Instant now = kStart;
    std::uint64_t buffered = 0;
    for (int probe = 0; probe < 2; ++probe) {
        // Jumps straight to the client's next timer. With no answer from the server, each expiry
        // makes the client send again.
        now = *ours.poll_timeout();
        ours.handle_timeout(now);
        buf.clear();
        const auto t = ours.poll_transmit(now, 1, buf);
        ASSERT_TRUE(t.has_value());
        buffered += t->size;
        // No second attempt may appear: the probes carry the same destination id as the first
        // Initial and so belong to it.
        EXPECT_FALSE(feed(server, now, buf.span(), buf).has_value());
    }
    EXPECT_EQ(server.incoming_buffered_bytes(), buffered);

    buf.clear();
    auto accepted = server.accept(std::move(*incoming), now, buf);
    ASSERT_TRUE(accepted.has_value());
    // Both went through the connection's receive path after the first packet.
    EXPECT_EQ(accepted->second->stats().udp_rx.datagrams, 2u);
    // The attempt's first datagram is in neither figure, which is why the counts match the two
    // probes exactly.
    EXPECT_EQ(accepted->second->stats().udp_rx.bytes, buffered);
    EXPECT_EQ(server.incoming_buffered_bytes(), 0u);
}

// Fills the endpoint to its limit with distinct attempts, then checks that one more gets an answer
// but leaves nothing behind.
TEST(HalletEndpointIncoming, AtMostMaxIncomingPendingThenRefusedWithoutState) {
    Endpoint endpoint(make_endpoint_config(), make_server_config(), false, seed_of(5));
    const std::size_t limit = endpoint.server_config()->max_incoming();
    // Pins the default, which also sets how many packets this test has to seal.
    ASSERT_EQ(limit, 65'536u);
    util::BytesMut buf;
    std::vector<Incoming> attempts;
    attempts.reserve(limit);
    for (std::size_t i = 0; i < limit; ++i) {
        // The counter in the last four bytes makes each id unique; 258, for example, ends in 0, 0,
        // 1, 2. A repeated id would be buffered for an earlier attempt instead of opening a new
        // one.
        ConnectionId dcid(std::vector<std::uint8_t>{0xa0, 0, 0, 0, static_cast<std::uint8_t>(i >> 24),
                                                    static_cast<std::uint8_t>(i >> 16),
                                                    static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
        auto event = feed(endpoint, kStart, sealed_initial(dcid, cid_of(1), 1200), buf);
        auto incoming = take_incoming(event);
        ASSERT_TRUE(incoming.has_value()) << i;
        attempts.push_back(std::move(*incoming));
    }
    // Starts with 0xfe where the others start with 0xa0, so it cannot match a pending attempt.
    const ConnectionId next = cid_of(0xfe);
    auto event = feed(endpoint, kStart, sealed_initial(next, cid_of(1), 1200), buf);
    ASSERT_TRUE(event && std::holds_alternative<datagram_event::Response>(*event));
    EXPECT_LE(buf.size(), 1200u);
    // 0x2 is CONNECTION_REFUSED, the same code that `refuse` sends.
    EXPECT_EQ(open_initial_close(buf.span(), next)->code, 0x2u);
    // The count stays exactly at the limit, so the refused attempt took no slot.
    EXPECT_EQ(endpoint.pending_incoming(), limit);
    for (auto& attempt : attempts) endpoint.ignore(std::move(attempt));
    EXPECT_EQ(endpoint.pending_incoming(), 0u);
}

// Calls the close builder directly, since reasons this long do not come up in the other tests.
// `dcid` serves only to derive the keys that seal and reopen the packet.
TEST(HalletEndpointIncoming, InitialCloseFitsTwelveHundredBytes) {
    Endpoint endpoint(make_endpoint_config(), make_server_config(), false, seed_of(6));
    const ConnectionId dcid = cid_of(0x61, 20);
    const auto keys = server_crypto()->initial_keys(kV1, dcid.bytes());
    struct Case {
        std::size_t reason_len;
        std::size_t remote_cid_len;
    };
    // The client's id takes space from the same 1200 bytes, so the longest reason expected to stay
    // whole is tried with both a 20-byte and an empty id. Only the 5000-byte reason has to be cut.
    for (const Case c : {Case{1024, 20}, Case{1024, 0}, Case{0, 20}, Case{5000, 8}}) {
        util::BytesMut buf;
        const transport_error::Error error(transport_error::Code::PROTOCOL_VIOLATION, std::string(c.reason_len, 'r'));
        const auto t = endpoint.initial_close(kV1, FourTuple{kClientAddr, std::nullopt}, *keys,
                                              cid_of(0x62, c.remote_cid_len), error, buf);
        EXPECT_EQ(t.size, buf.size());
        EXPECT_LE(t.size, 1200u) << c.reason_len;
        EXPECT_EQ(t.destination, kClientAddr);
        const auto close = open_initial_close(buf.span(), dcid);
        ASSERT_TRUE(close.has_value()) << c.reason_len;
        EXPECT_EQ(close->code, 0xau);
        // The reason is one repeated letter, so this holds for a cut reason too and would catch
        // stray bytes after it.
        EXPECT_EQ(close->reason, std::string(close->reason.size(), 'r'));
        if (c.reason_len <= 1024) {
            EXPECT_EQ(close->reason.size(), c.reason_len) << "a reason that fits is whole";
        } else {
            EXPECT_LT(close->reason.size(), c.reason_len);
            EXPECT_GE(t.size, 1190u) << "the reason is cut to the budget, not dropped";
        }
    }
}

// Both datagrams open an attempt, because the payload is neither authenticated nor parsed until
// `accept`. By then the endpoint has started to set up a connection, and the checks below make
// sure that no part of it stays.
TEST(HalletEndpointIncoming, AcceptFailuresRemoveTheConnectionAtOnce) {
    const ConnectionId dcid = cid_of(0x71);
    auto tampered = sealed_initial(dcid, cid_of(0x72, 4), 1200);
    // Leaves the header readable, so the packet is still recognised as an Initial and fails only
    // at the tag check.
    tampered.back() ^= 1;  // the tag, past the header-protection sample
    const std::vector<std::uint8_t> bad_hello{0x06, 0x00, 0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                              0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    struct Case {
        std::string name;
        std::vector<std::uint8_t> datagram;
        // An unauthentic packet gets silence, as its sender has not shown that it knows the keys.
        // A packet that opens but carries a broken handshake gets a close.
        bool answered;
        std::string log;
    };
    const std::vector<Case> cases{
        {"unauthentic", tampered, false, "failed to authenticate initial packet"},
        {"not a ClientHello", sealed_initial(dcid, cid_of(0x72, 4), 1200, {}, bad_hello), true, ""},
    };
    for (const auto& c : cases) {
        Endpoint endpoint(make_endpoint_config(), make_server_config(), false, seed_of(7));
        LogCapture logs;
        util::BytesMut buf;
        auto event = feed(endpoint, kStart, c.datagram, buf);
        auto incoming = take_incoming(event);
        ASSERT_TRUE(incoming.has_value()) << c.name;
        buf.clear();
        auto accepted = endpoint.accept(std::move(*incoming), kStart, buf);
        ASSERT_FALSE(accepted.has_value()) << c.name;
        EXPECT_EQ(endpoint.open_connections(), 0u);
        // Both id tables are checked, since an entry left in either would route later datagrams to
        // a removed connection.
        EXPECT_TRUE(endpoint.index().connection_ids.empty());
        EXPECT_TRUE(endpoint.index().connection_ids_initial.empty());
        EXPECT_EQ(endpoint.pending_incoming(), 0u);
        EXPECT_EQ(accepted.error().response.has_value(), c.answered) << c.name;
        if (!c.answered) {
            EXPECT_EQ(accepted.error().cause.transport_code(), transport_error::Code::PROTOCOL_VIOLATION);
            EXPECT_EQ(logs.count(c.log), 1u);
            continue;
        }
        const auto code = accepted.error().cause.transport_code();
        ASSERT_TRUE(code.has_value());
        // The client must be told the same code that the caller of `accept` gets.
        EXPECT_EQ(open_initial_close(buf.span(), dcid)->code, code->value);
        EXPECT_EQ(logs.count(fmt::format("handshake failed: {}", accepted.error().cause)), 1u);
    }
}

// An attempt destroyed without a decision keeps its place in the endpoint, hence the warning. Each
// of the four decisions has to silence it.
TEST(HalletEndpointIncoming, OnlyAnUndecidedAttemptWarnsWhenDropped) {
    const std::string warning =
        "hallet_proto::Incoming dropped without passing to Endpoint::accept/refuse/retry/ignore (may cause memory leak "
        "and eventual inability to accept new connections)";
    enum class End { Drop, Accept, Refuse, Retry, Ignore };
    for (const End end : {End::Drop, End::Accept, End::Refuse, End::Retry, End::Ignore}) {
        Endpoint endpoint(make_endpoint_config(), make_server_config(), false, seed_of(8));
        LogCapture logs;
        util::BytesMut buf;
        // A real client's Initial is needed, because the accept case must get through the start of
        // the TLS handshake.
        const auto initial = client_initial(cid_of(0x81));
        auto event = feed(endpoint, kStart, initial.bytes, buf);
        auto incoming = take_incoming(event);
        ASSERT_TRUE(incoming.has_value());
        buf.clear();
        switch (end) {
            // Destroys the attempt while it is still undecided, the one path that should log.
            case End::Drop: incoming.reset(); break;
            case End::Accept: EXPECT_TRUE(endpoint.accept(std::move(*incoming), kStart, buf)); break;
            case End::Refuse: {
                const auto t = endpoint.refuse(std::move(*incoming), buf);
                // Holds because the buffer was cleared just before, so the close is all it
                // contains.
                EXPECT_EQ(t.size, buf.size());
                EXPECT_EQ(open_initial_close(buf.span(), initial.dcid)->code, 0x2u);
                EXPECT_EQ(endpoint.pending_incoming(), 0u);
                break;
            }
            case End::Retry: EXPECT_TRUE(endpoint.retry(std::move(*incoming), buf)); break;
            case End::Ignore: endpoint.ignore(std::move(*incoming)); break;
        }
        // Destroys what is left after a decision moved the attempt away. This must log nothing,
        // and in the drop case it does nothing more, so the count there stays at one.
        incoming.reset();
        EXPECT_EQ(logs.count(warning), end == End::Drop ? 1u : 0u) << static_cast<int>(end);
    }
}

}  // namespace
}  // namespace hallet_proto::endpoint::testing
