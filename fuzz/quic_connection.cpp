// Our QUIC connection, server side, against a hostile client. Two of our connections are
// joined by the simulator (10 ms each way); the fuzzer speaks through the client's real keys
// or around them. The first input byte picks the mode (modulo 3; what is above it picks the
// version and cipher suites the client offers):
//   0  mid-handshake: the server has taken a real client's first Initial; records are raw
//      datagrams from any address, payloads sealed as the client's Initial or Handshake
//      packets (with junk coalesced after them, replayed), and time passing while the client
//      hears the server or not;
//   1  established: records are payloads sealed as the client's 1-RTT packets, each after a
//      gap of simulated time, replayed or showing the wrong key phase;
//   2  established with streams: a script of frames the client sends (raw, or STREAM and ACK
//      frames built from its fields) and calls the server's application makes (open, write,
//      finish, reset, stop, read, datagrams and the bypass switch, close, key update), with
//      time passing, the client's packets coming from new ports and the real peers talking in
//      between.
// HALLET_FUZZ_MODE=<0|1|2> pins the mode (to fuzz one mode for a while) whatever the first byte;
// HALLET_FUZZ_VERBOSE=1 prints how each run ended (to see what an input reaches).
// After every step the server's buffers stay within its windows; at the end of the input the
// pair runs on until the server's connection has ended by itself (closed, timed out or
// drained) within bounded virtual time, without the simulator seeing it spin at one instant.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "hallet_proto/config.hpp"
#include "hallet_proto/connection/connection.hpp"
#include "hallet_proto/connection/packet_builder.hpp"
#include "hallet_proto/frame.hpp"
#include "hallet_proto/util/bytes.hpp"
#include "hallet_proto/varint.hpp"
#include "hallet_proto_tls/crypto/tls/quic_client_config.hpp"
#include "script.hpp"
#include "sim/our_pair.hpp"

namespace {

namespace hp = hallet_proto;
namespace sim = hp::sim;
using hp::Dir;
using hp::StreamId;
using hp::VarInt;
using hp::packet::SpaceId;
using hp::util::Duration;
using kestrune::fuzz::Script;

void check(bool condition) {
    if (!condition) std::abort();
}

constexpr std::uint64_t kSeed = 18;
// The server's limits, small enough for a short script to reach them.
constexpr std::uint64_t kReceiveWindow = 64 * 1024;
constexpr std::uint32_t kStreamWindow = 16 * 1024;
constexpr std::uint64_t kSendWindow = 64 * 1024;
constexpr std::size_t kDatagramBuffer = 16 * 1024;
constexpr std::size_t kDatagramSendBuffer = 64 * 1024;
// The idle timeout both ends announce: once the input is spent, the server ends within it or
// within three probe timeouts, whichever is longer. A probe timeout follows the RTT, and a
// peer that acknowledges late makes an RTT sample as long as the connection has lived: it is
// at most five samples plus the peer's max_ack_delay (below 2^14 ms). So the run after the
// input is bounded by `kSettle` and a multiple of the time already spent.
constexpr std::uint32_t kIdleMillis = 30'000;
constexpr Duration kSettle = Duration::from_secs(120);
constexpr std::uint32_t kSettlePerElapsed = 20;

enum class Mode : std::uint8_t { MidHandshake, Sealed1Rtt, Script };

std::shared_ptr<const hp::config::TransportConfig> fuzz_transport() {
    auto transport = std::make_shared<hp::config::TransportConfig>();
    transport->max_concurrent_bidi_streams(VarInt(8))
        .max_concurrent_uni_streams(VarInt(8))
        .receive_window(VarInt::from_u64_checked(kReceiveWindow))
        .stream_receive_window(VarInt(kStreamWindow))
        .send_window(kSendWindow)
        .max_idle_timeout(VarInt(kIdleMillis))
        .datagram_receive_buffer_size(kDatagramBuffer)
        .datagram_send_buffer_size(kDatagramSendBuffer);
    return transport;
}

// Made once: the certificate costs a key generation. The first pair's server also makes the
// TLS configuration (credentials and priorities) that every later server shares, as the
// endpoint shares one between its connections: importing the certificate and key again for
// each input took a tenth of the run.
sim::ConnectionNodeSettings& server_settings() {
    static sim::ConnectionNodeSettings settings = [] {
        sim::ConnectionNodeSettings s = sim::our_server_settings(kSeed, false);
        s.transport = fuzz_transport();
        return s;
    }();
    return settings;
}

// The version and cipher suites the client offers: the first input byte picks the mode modulo
// 3, and these with what is above it.
constexpr std::array<std::uint32_t, 3> kVersions = {1, 0xff00001d, 0xff000020};
// The client's preferred suite (the server follows it); TLS_AES_128_GCM_SHA256 is always
// offered too, since the Initial packets use it.
constexpr std::array<std::uint16_t, 3> kPreferredSuites = {0x1301, 0x1302, 0x1303};

// The client's TLS configuration for each preferred suite, made by the first client that
// offers it and shared by the later ones, like the server's. A shared configuration keeps the
// tickets its clients were given: each input's client starts without one, so that no input
// resumes a session an earlier one left.
std::array<std::shared_ptr<const hallet_proto_tls::crypto::tls::QuicClientConfig>, kPreferredSuites.size()>&
client_cryptos() {
    static std::array<std::shared_ptr<const hallet_proto_tls::crypto::tls::QuicClientConfig>, kPreferredSuites.size()>
        cryptos;
    return cryptos;
}

std::size_t suite_index(std::uint8_t first) { return first / 9 % kPreferredSuites.size(); }

sim::ConnectionNodeSettings client_settings(std::uint8_t first) {
    sim::ConnectionNodeSettings s = sim::our_client_settings(kSeed + 1);
    s.transport = fuzz_transport();
    s.version = kVersions[first / 3 % kVersions.size()];
    if (const std::uint16_t suite = kPreferredSuites[suite_index(first)]; suite != 0x1301) {
        s.cipher_suites = {suite, 0x1301};
    }
    s.client_crypto = client_cryptos()[suite_index(first)];
    if (s.client_crypto) (void)s.client_crypto->tickets().take(s.server_name);
    return s;
}

std::optional<Mode> pinned_mode() {
    const char* pinned = std::getenv("HALLET_FUZZ_MODE");
    if (pinned == nullptr || *pinned < '0' || *pinned > '2') return std::nullopt;
    return static_cast<Mode>(*pinned - '0');
}

// How a sealed packet reaches the server.
struct Sealing {
    bool flip_key_phase = false;           // the header shows the other key phase
    std::span<const std::uint8_t> tail{};  // raw bytes coalesced after the packet
    bool twice = false;                    // the datagram arrives again (a replay)
    std::optional<std::uint16_t> port{};   // from the client's address with this port (a new path)
};

class Harness {
public:
    explicit Harness(std::uint8_t first)
        : pair_(kSeed, sim::LinkConfig{}, sim::LinkConfig{}, client_settings(first), server_settings()) {
        pair_.sim.set_capture(false);
        if (!server_settings().server_crypto) server_settings().server_crypto = pair_.server.server_crypto();
        auto& client_crypto = client_cryptos()[suite_index(first)];
        if (!client_crypto) client_crypto = pair_.client.client_crypto();
    }

    // The server has just made its connection from the client's first Initial, and the
    // client hears nothing until a record lets it.
    void start_mid_handshake() {
        pair_.sim.down().config().loss = 1;
        check(pair_.sim.run_until([&] { return server() != nullptr; }, pair_.sim.now() + Duration::from_secs(1)));
    }

    // Both ends have completed the handshake and the client has seen it confirmed.
    void start_established() {
        check(pair_.handshake(Duration::from_secs(5)));
        check(pair_.sim.run_until(
            [&] { return !client().space(SpaceId::Initial).keys && !client().space(SpaceId::Handshake).keys; },
            pair_.sim.now() + Duration::from_secs(5)));
    }

    void run_mid_handshake(Script& script) {
        while (!script.done()) {
            const std::uint8_t op = script.byte();
            switch (op % 4) {
                case 0: {  // a raw datagram, from the client's address or another one
                    sim::Datagram datagram{pair_.sim.client_address(), pair_.sim.server_address(), {}, 0};
                    if ((op & 0x10) != 0) datagram.source.port = static_cast<std::uint16_t>(40'000 + script.byte());
                    datagram.ecn = static_cast<std::uint8_t>((op >> 5) & 3);
                    const auto bytes = script.take(script.u16() % 2048);
                    datagram.payload.assign(bytes.begin(), bytes.end());
                    inject(std::move(datagram));
                    break;
                }
                case 1:
                case 2: {  // a sealed Initial or Handshake packet, with junk after it, once or twice
                    const SpaceId space = op % 4 == 1 ? SpaceId::Initial : SpaceId::Handshake;
                    const auto payload = script.take(script.u16() % 2048);
                    Sealing how;
                    if ((op & 0x20) != 0) how.tail = script.take(script.u16() % 2048);
                    how.twice = (op & 0x40) != 0;
                    inject_sealed(space, payload, how);
                    break;
                }
                case 3:  // time passes; the client hears the server from now on, or stops hearing it
                    client_heard_ = client_heard_ || (op & 0x10) != 0;
                    pair_.sim.down().config().loss = (op & 0x10) != 0 ? 0 : 1;
                    pair_.sim.run_for(Duration::from_millis(script.byte()));
                    break;
            }
            check_bounds();
            check_amplification();
        }
        pair_.sim.run_for(Duration{});  // takes what the last record drew from the server
        check_amplification();
    }

    void run_sealed_1rtt(Script& script) {
        while (!script.done()) {
            const std::uint8_t flags = script.byte();
            pair_.sim.run_for(Duration::from_millis(flags & 0x3fU));
            const auto payload = script.take(script.u16() % 2048);
            inject_sealed(SpaceId::Data, payload,
                          Sealing{.flip_key_phase = (flags & 0x80) != 0, .twice = (flags & 0x40) != 0});
            check_bounds();
        }
    }

    void run_script(Script& script) {
        // A stream each way before the script starts, so that stream frames meet live state.
        for (const Dir dir : {Dir::Bi, Dir::Uni}) {
            if (const auto id = pair_.client.open_stream(dir)) pair_.client.send_pattern(*id, 4096, false);
        }
        pair_.sim.run_for(Duration::from_millis(30));
        while (!script.done()) {
            step(script);
            check_bounds();
        }
    }

    // The pair runs on with no more input: the server's connection ends within the idle
    // timeout and a few probe timeouts, and nothing spins at one instant meanwhile.
    void settle() {
        pair_.sim.down().config().loss = 0;
        const Duration elapsed = pair_.sim.now() - sim::kSimulationStart;
        const bool ended = pair_.sim.run_until([&] { return pair_.server.drained(); },
                                               pair_.sim.now() + kSettle + elapsed * kSettlePerElapsed);
        if (std::getenv("HALLET_FUZZ_VERBOSE") != nullptr) {
            std::fprintf(stderr, "server: %s; client: %s; at %.3f s\n", pair_.server.ended().c_str(),
                         pair_.client.ended().c_str(), (pair_.sim.now() - sim::kSimulationStart).as_secs_f64());
        }
        check(!pair_.sim.stalled());
        check(ended);
        check_bounds();
    }

private:
    hp::connection::Connection* server() { return pair_.server.connection(); }
    hp::connection::Connection& client() { return *pair_.client.connection(); }

    void inject(sim::Datagram datagram) {
        injected_bytes_ += datagram.payload.size();
        pair_.server.handle_datagram(pair_.sim.now(), std::move(datagram));
    }

    // Until the client has heard the server it cannot have proved its address: the server has
    // sent at most three times what reached it (what the link carried counts from the moment it
    // was sent, which only loosens the bound).
    void check_amplification() {
        if (client_heard_) return;
        const std::uint64_t received = pair_.sim.up().stats().delivered_bytes + injected_bytes_;
        check(pair_.sim.down().stats().sent_bytes <= 3 * received);
    }

    // `payload` as the frames of one packet of `space` from the real client, numbered and
    // sealed with its keys; skipped while the client has no keys for that space.
    void inject_sealed(SpaceId space, std::span<const std::uint8_t> payload, const Sealing& how = {}) {
        hp::connection::Connection& c = client();
        if (!c.space(space).keys || c.is_closed()) return;
        hp::util::BytesMut buf;
        const std::size_t limit = c.max_datagram_size();
        buf.reserve(limit);
        c.key_phase ^= how.flip_key_phase;
        auto builder = hp::connection::packet_builder::PacketBuilder::make(
            pair_.sim.now(), space, c.remote_cids.active(), buf, limit, 0, true, c);
        c.key_phase ^= how.flip_key_phase;
        if (!builder) return;
        const std::size_t room = builder->max_end() > buf.size() ? builder->max_end() - buf.size() : 0;
        buf.put(payload.first(std::min(room, payload.size())));
        // A server drops a client's Initial in a datagram shorter than this.
        if (space == SpaceId::Initial) builder->extend_to(hp::connection::packet_builder::kMinInitialSize);
        (void)std::move(*builder).finish(c, buf);
        buf.put(how.tail);
        sim::Datagram datagram{pair_.sim.client_address(), pair_.sim.server_address(),
                               std::vector<std::uint8_t>(buf.begin(), buf.end()), 0};
        if (how.port) datagram.source.port = *how.port;
        if (how.twice) inject(datagram);
        inject(datagram);
    }

    // A stream of the server's that it may send on (`send`) or receive on: the low two bits
    // of `b` choose among the kinds that allow it, the rest the index.
    static StreamId pick_stream(std::uint8_t b, bool send) {
        static constexpr std::array<std::uint64_t, 3> kSendKinds = {0, 1, 3};  // client bidi, server bidi, server uni
        static constexpr std::array<std::uint64_t, 3> kRecvKinds = {0, 1, 2};  // client bidi, server bidi, client uni
        const std::uint64_t kind = (send ? kSendKinds : kRecvKinds)[(b & 3U) % 3];
        return StreamId(std::uint64_t{b} / 4 * 4 + kind);
    }

    // Each step reads all its operands before it acts, so that a call that fails leaves the
    // rest of the script where it was.
    void step(Script& script) {
        hp::connection::Connection& s = *server();
        const std::uint8_t op = script.byte();
        switch (op % 16) {
            case 0: {  // raw frames from the client, on its path or from a new port
                Sealing how;
                if ((op & 0x10) != 0) how.port = static_cast<std::uint16_t>(40'000 + script.byte());
                inject_sealed(SpaceId::Data, script.take(script.byte()), how);
                break;
            }
            case 1: {  // a STREAM frame: any stream id, offset, length and FIN; fine-grained ones fragment
                const StreamId id = pick_stream(script.byte(), (op & 0x10) != 0);
                const bool fine = (op & 0x40) != 0;
                const std::uint64_t offset = std::uint64_t{script.u16()} * (fine ? 1 : 16);
                const std::vector<std::uint8_t> data(std::size_t{script.byte()} * (fine ? 1 : 4), 0x5a);
                hp::util::BytesMut frame;
                hp::frame::StreamMeta{id, {offset, offset + data.size()}, (op & 0x20) != 0}.encode(true, frame);
                frame.put(data);
                inject_sealed(SpaceId::Data, frame.span());
                break;
            }
            case 2: {  // an ACK of the server's packets, true or not, with ECN counts or without
                // Up to one number past the last sent; below it, any range down to 0.
                const std::uint64_t top = s.space(SpaceId::Data).next_packet_number() + 1;
                const std::uint64_t below = script.byte();
                const std::uint64_t end = top > below ? top - below : 1;
                const std::uint64_t len = std::min<std::uint64_t>(end, std::uint64_t{script.byte()} + 1);
                const hp::frame::PacketRange range{end - len, end};
                std::optional<hp::frame::EcnCounts> ecn;
                if ((op & 0x10) != 0) ecn = hp::frame::EcnCounts{script.byte(), script.byte(), script.byte()};
                hp::util::BytesMut frame;
                hp::frame::Ack::encode(script.u16(), std::span(&range, 1), ecn, frame);
                inject_sealed(SpaceId::Data, frame.span());
                break;
            }
            case 3: (void)s.streams_handle().open((op & 0x10) != 0 ? Dir::Uni : Dir::Bi); break;
            case 4: {
                const StreamId id = pick_stream(script.byte(), true);
                const std::vector<std::uint8_t> data(std::size_t{script.byte()} * 64, 0xa5);
                (void)s.send_stream(id).write(data);
                break;
            }
            case 5: (void)s.send_stream(pick_stream(script.byte(), true)).finish(); break;
            case 6: (void)s.send_stream(pick_stream(script.byte(), true)).reset(VarInt(script.byte())); break;
            case 7: (void)s.recv_stream(pick_stream(script.byte(), false)).stop(VarInt(script.byte())); break;
            case 8: {
                const StreamId id = pick_stream(script.byte(), false);
                std::size_t budget = std::size_t{script.byte()} * 64;
                auto chunks = s.recv_stream(id).read((op & 0x10) == 0);
                if (!chunks) break;
                while (budget > 0) {
                    auto next = chunks->next(budget);
                    if (!next || !*next) break;
                    budget -= std::min(budget, (*next)->bytes.size());
                }
                (void)chunks->finalize();
                break;
            }
            case 9: {  // a datagram, dropping the oldest when full or not; the bypass switch may flip first
                if ((op & 0x20) != 0) s.set_ignore_cc_on_dgram_egress(!s.ignore_cc_on_dgram_egress);
                const std::vector<std::uint8_t> payload(std::size_t{script.byte()} * 8, 0x3c);
                (void)s.datagrams_handle().send(hp::util::Bytes::copy_from(payload), (op & 0x10) != 0);
                break;
            }
            case 10: s.close(pair_.sim.now(), VarInt(script.byte()), hp::util::Bytes{}); break;
            case 11: pair_.sim.run_for(Duration::from_millis(script.byte())); break;
            case 12: {  // the real client sends stream data the server's application reads
                const std::uint64_t bytes = std::uint64_t{script.byte()} * 256;
                if (const auto id = pair_.client.open_stream((op & 0x10) != 0 ? Dir::Uni : Dir::Bi)) {
                    pair_.client.send_pattern(*id, bytes, (op & 0x20) != 0);
                }
                break;
            }
            case 13: {
                const std::vector<std::uint8_t> payload(std::size_t{script.byte()} * 8, 0xc3);
                pair_.client.send_datagram(payload);
                break;
            }
            case 14:  // a key update, started by either end
                ((op & 0x10) != 0 ? client() : s).initiate_key_update();
                break;
            case 15:  // the client's path drops what it sends for a while, or not
                pair_.sim.up().config().loss = (op & 0x10) != 0 ? 1 : 0;
                break;
        }
    }

    void check_bounds() {
        const hp::connection::Connection* s = server();
        if (s == nullptr) return;
        check(s->streams.buffered_bytes() <= kReceiveWindow);
        check(s->streams.assembler_charge() <= 4 * kReceiveWindow);
        check(s->streams.unacked_bytes() <= kSendWindow);
        check(s->datagrams.inbound_bytes() <= kDatagramBuffer);
        // A dropping send may pass the buffer by the one payload it queues after making room.
        check(s->datagrams.outgoing_total() <= kDatagramSendBuffer + s->max_datagram_size());
    }

    sim::OurPair pair_;
    std::uint64_t injected_bytes_ = 0;
    bool client_heard_ = false;
};

}  // namespace

// Each input makes two connections and their TLS sessions, which allocate some megabytes. With
// the sanitizer's default quarantine of 256 MB, freed blocks cycle through far more memory than
// the caches hold and the run spends a third of its time in page faults and fresh allocator
// chunks; with 32 MB a freed block still stays poisoned for many later allocations, and the
// target runs about 1.6 times as many inputs a second. ASAN_OPTIONS overrides it.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::optional<Mode> pinned = pinned_mode();
    Script script({data, size});
    const std::uint8_t first = script.byte();
    const Mode mode = pinned.value_or(static_cast<Mode>(first % 3));
    Harness harness(first);
    switch (mode) {
        case Mode::MidHandshake:
            harness.start_mid_handshake();
            harness.run_mid_handshake(script);
            break;
        case Mode::Sealed1Rtt:
            harness.start_established();
            harness.run_sealed_1rtt(script);
            break;
        case Mode::Script:
            harness.start_established();
            harness.run_script(script);
            break;
    }
    harness.settle();
    return 0;
}
