/*
 * Drives ngtcp2 peers over UDP for test tools: one loop serves many connections on a single
 * socket, and a client link runs one connection on its own. Both feed received datagrams to an
 * Ngtcp2Peer and send what it has ready through a TransmitBatcher, with the current time passed in
 * as nanoseconds. Around that sit option parsing, PROXY v2 headers, server credentials and a
 * numbered datagram echo check. parse_shared_flag takes one flag at a time; finish_shared_options
 * checks combinations of flags, so it belongs after the last one.
 */
#include "peer_loop.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "datagram_view.hpp"
#include "support/fake_tool.hpp"
#include "support/test_pki.hpp"
#include "tools/peer_options.hpp"

namespace kestrune::tools {

// Polls the peer until it has nothing more to send or kTransmitsPerTurn is reached. The cap keeps
// one busy connection from holding up the others in the server loop; what is left waits for the
// next call.
void transmit(Ngtcp2Peer& peer, UdpSocket& socket, TransmitBatcher& batcher, std::uint64_t now,
              const std::function<void(std::vector<std::uint8_t>&)>& prefix) {
    for (std::size_t i = 0; i < kTransmitsPerTurn; ++i) {
        std::optional<testing::PeerDatagram> next = peer.poll_transmit(now);
        if (!next) break;
        // The prefix has to go in before the datagram is moved into the batcher, which owns it
        // from then on.
        if (prefix) prefix(next->payload);
        batcher.add(std::move(*next));
        if (batcher.size() == TransmitBatcher::kMaxBatch) batcher.flush(socket);
    }
    // Sends the last, partly filled batch; without it those datagrams would stay behind in the
    // batcher.
    batcher.flush(socket);
}

// A timer due exactly now counts as expired, so a wait that ends right on its deadline still gets
// served.
void serve_timeout(Ngtcp2Peer& peer, std::uint64_t now) {
    const std::optional<std::uint64_t> due = peer.next_timeout();
    if (due && *due <= now) peer.handle_timeout(now);
}

// Sleeps until a descriptor is ready or the deadline passes. The result of ppoll is dropped, so a
// signal, an error and a timeout look alike; callers have to read the clock and try their sockets
// again.
void wait(std::vector<pollfd>& fds, std::uint64_t deadline) {
    const std::uint64_t now = monotonic_ns();
    // The subtraction is unsigned and would wrap to a huge wait for a deadline already past; zero
    // makes ppoll return at once.
    const std::uint64_t wait_ns = deadline > now ? deadline - now : 0;
    // A wait of 2.5 s splits into 2 whole seconds and 500000000 ns.
    timespec ts{static_cast<time_t>(wait_ns / kSecond), static_cast<long>(wait_ns % kSecond)};
    ::ppoll(fds.data(), fds.size(), &ts, nullptr);
}

double seconds(std::uint64_t ns) { return static_cast<double>(ns) / 1e9; }

// An empty interval gives 0 instead of a division by zero. 2097152 bytes in 500000000 ns give 4.0.
double mib_per_s(std::uint64_t bytes, std::uint64_t ns) {
    return ns == 0 ? 0.0 : static_cast<double>(bytes) / 1048576.0 / seconds(ns);
}

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        static constexpr char kDigits[] = "0123456789abcdef";
        // High half first, so 0x2f becomes "2f".
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::string version_text(std::uint32_t version) {
    // The text needs 11 bytes with its terminator: "0x", eight digits and the zero. Version 1
    // reads 0x00000001.
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08" PRIx32, version);
    return text;
}

// Only a file that cannot be opened gives nullopt; an empty file gives an empty string. Binary
// mode keeps the bytes unchanged.
std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Adds the hexadecimal form after the decimal code of a close by the peer: "closed by peer: 256
// bye" becomes "closed by peer: 256 (0x100) bye". Text without that prefix, or without a number
// after it, comes back unchanged.
std::string with_hex_code(const std::string& ended) {
    static constexpr std::string_view kByPeer = "closed by peer: ";
    if (!ended.starts_with(kByPeer)) return ended;
    // The code runs to the next space, or to the end of the text when nothing follows it.
    const std::size_t end = ended.find(' ', kByPeer.size());
    const auto code = testing::parse_flag_number<std::uint64_t>(std::string_view(ended).substr(
        kByPeer.size(), end == std::string::npos ? std::string::npos : end - kByPeer.size()));
    if (!code) return ended;
    // The longest case is 16 hex digits, which takes 22 bytes with the brackets, leading space and
    // terminator.
    char hex_code[24];
    std::snprintf(hex_code, sizeof(hex_code), " (0x%" PRIx64 ")", *code);
    std::string out = ended;
    out.insert(end == std::string::npos ? out.size() : end, hex_code);
    return out;
}

// A reset stream may read "stream 4: reset by peer, code 7, no fin after 100 bytes, sent 50".
std::string stream_line(std::int64_t id, const testing::PeerStream& s) {
    std::ostringstream out;
    out << "stream " << id << ": ";
    if (s.reset_code) out << "reset by peer, code " << *s.reset_code << ", ";
    out << (s.fin_received ? "fin" : "no fin") << " after " << s.received << " bytes, sent " << s.queued;
    return out.str();
}

// ---- PROXY v2 -------------------------------------------------------------------------------

namespace {

// The socket structures already hold addresses in network byte order, so the bytes are copied as
// they lie. A family other than AF_INET is read as IPv6.
void put_address(std::vector<std::uint8_t>& out, const PeerAddress& a) {
    if (a.storage.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&a.storage);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
        out.insert(out.end(), bytes, bytes + 4);
    } else {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
        out.insert(out.end(), bytes, bytes + 16);
    }
}

// Writes the high byte first whatever the host's byte order: 555 goes out as 0x02 0x2b.
// ppv2_prefix uses it for the header's length field too.
void put_port(std::vector<std::uint8_t>& out, std::uint16_t port) {
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port));
}

}  // namespace

// nullopt means the value is not understood, which differs from "none": that one is valid and
// gives a default option. Proxy and Rotate need a source address, since ppv2_prefix reads it
// without checking.
std::optional<Ppv2Option> parse_ppv2(std::string_view value) {
    Ppv2Option out;
    if (value == "none") return out;
    if (value == "local") return Ppv2Option{PpMode::Local, std::nullopt};
    if (value == "garbage") return Ppv2Option{PpMode::Garbage, std::nullopt};
    if (value == "rotate") return Ppv2Option{PpMode::Rotate, parse_address("203.0.113.9:555")};
    // The colon is part of each prefix, so a bare "proxy" without an address matches nothing and
    // is refused.
    for (const auto& [prefix, mode] : {std::pair{std::string_view("proxy:"), PpMode::Proxy},
                                       std::pair{std::string_view("rotate:"), PpMode::Rotate}}) {
        if (!value.starts_with(prefix)) continue;
        const std::optional<PeerAddress> source = parse_address(value.substr(prefix.size()));
        if (!source) return std::nullopt;
        return Ppv2Option{mode, source};
    }
    return std::nullopt;
}

// Builds the header for one datagram. The index matters only to Rotate, where it shifts the source
// port; the other modes give the same bytes each time.
std::vector<std::uint8_t> ppv2_prefix(const Ppv2Option& option, const PeerAddress& server, std::uint64_t index) {
    std::vector<std::uint8_t> out(kPpv2Signature.begin(), kPpv2Signature.end());
    switch (option.mode) {
        // Returns a fresh empty vector, because out already holds the signature.
        case PpMode::None: return {};
        case PpMode::Local: out.insert(out.end(), {0x20, 0x00, 0x00, 0x00}); return out;
        case PpMode::Garbage:
            // A PROXY command over UDP whose length runs far past any datagram.
            out.insert(out.end(), {0x21, 0x12, 0xff, 0xff});
            return out;
        case PpMode::Proxy:
        case PpMode::Rotate: {
            PeerAddress source = *option.source;
            if (option.mode == PpMode::Rotate) {
                // The cast wraps the sum at 65536: from port 555, index 3 gives 558 and index
                // 64981 gives 0.
                source = with_port(source, static_cast<std::uint16_t>(port_of(source) + index));
            }
            const bool v4 = source.storage.ss_family == AF_INET;
            // The destination in the source's family; zeros when the server is in the other.
            PeerAddress destination = server;
            // One family byte covers both addresses in the header, so they cannot be of different
            // kinds. The server's port is kept even when its address is replaced by zeros.
            if (server.storage.ss_family != source.storage.ss_family) {
                destination = v4 ? PeerAddress::v4({}, port_of(server)) : PeerAddress::v6({}, port_of(server));
            }
            out.push_back(0x21);
            out.push_back(v4 ? 0x12 : 0x22);
            // The length counts what follows it: 4 + 4 + 2 + 2 = 12 bytes for IPv4, 16 + 16 + 2 +
            // 2 = 36 for IPv6. Both addresses come first, then both ports.
            put_port(out, v4 ? 12 : 36);
            put_address(out, source);
            put_address(out, destination);
            put_port(out, port_of(source));
            put_port(out, port_of(destination));
            return out;
        }
    }
    return out;
}

// ---- Command lines ---------------------------------------------------------------------------

FlagResult parse_shared_flag(int argc, char** argv, int& i, PeerOptions& o, std::string_view program) {
    const std::string_view flag = argv[i];
    for (const auto& [name, switch_on] :
         {std::pair{"--retry", &o.retry}, std::pair{"--rebind-after-retry", &o.rebind_after_retry},
          std::pair{"--log", &o.library_log}, std::pair{"--quiet", &o.quiet}}) {
        if (flag != name) continue;
        *switch_on = true;
        return FlagResult::Taken;
    }
    // A flag has to be listed here and also have its branch below. One that is only listed would
    // fall into the last else and be parsed as a --ppv2 value.
    static constexpr std::string_view kValued[] = {
        "--listen",   "--connect",    "--bind",      "--idle-timeout", "--max-udp-payload",
        "--duration", "--time-limit", "--cert",      "--key",          "--server-name",
        "--echo",     "--streams",    "--datagrams", "--dgram-size",   "--in-flight",
        "--parallel", "--ppv2"};
    // Unknown flags leave before the check for a value, so a flag of the caller's own that stands
    // last is not reported as lacking one.
    if (std::find(std::begin(kValued), std::end(kValued), flag) == std::end(kValued)) return FlagResult::NotShared;
    if (i + 1 >= argc) {
        std::fprintf(stderr, "%.*s: %s needs a value\n", static_cast<int>(program.size()), program.data(), argv[i]);
        return FlagResult::Bad;
    }
    const std::string_view value = argv[++i];
    // Stores the parse result even when it fails, leaving the option empty; the caller sees Bad in
    // that case.
    const auto address = [&](std::optional<PeerAddress>& out) {
        out = parse_address(value);
        return out.has_value();
    };
    bool ok = true;
    if (flag == "--listen")
        ok = address(o.listen);
    else if (flag == "--connect")
        ok = address(o.connect);
    else if (flag == "--bind")
        ok = address(o.bind) || (o.bind = parse_address(std::string(value) + ":0"));
    else if (flag == "--idle-timeout")
        ok = parse_value(value, o.idle_timeout_ms);
    else if (flag == "--max-udp-payload")
        ok = parse_value(value, o.max_udp_payload);
    else if (flag == "--duration")
        ok = parse_value(value, o.duration_s);
    else if (flag == "--time-limit")
        ok = parse_value(value, o.time_limit_s);
    else if (flag == "--cert")
        o.cert_file = value;
    else if (flag == "--key")
        o.key_file = value;
    else if (flag == "--server-name")
        o.server_name = value;
    else if (flag == "--echo")
        ok = parse_value(value, o.echo);
    else if (flag == "--streams")
        ok = parse_value(value, o.streams);
    else if (flag == "--datagrams")
        ok = parse_value(value, o.datagrams);
    else if (flag == "--dgram-size")
        ok = parse_value(value, o.dgram_size);
    else if (flag == "--in-flight")
        ok = parse_value(value, o.in_flight) && o.in_flight > 0;
    else if (flag == "--parallel")
        ok = parse_value(value, o.parallel) && o.parallel > 0;
    else {  // --ppv2
        const std::optional<Ppv2Option> ppv2 = parse_ppv2(value);
        ok = ppv2.has_value();
        if (ok) o.ppv2 = *ppv2;
    }
    if (ok) return FlagResult::Taken;
    // By now i points at the value, so the flag's name is one place back.
    std::fprintf(stderr, "%.*s: bad value for %s: %s\n", static_cast<int>(program.size()), program.data(), argv[i - 1],
                 argv[i]);
    return FlagResult::Bad;
}

bool finish_shared_options(PeerOptions& o, std::string_view program) {
    const int length = static_cast<int>(program.size());
    // Port 0 lets the system pick a free port, and the loopback address keeps the default server
    // local.
    if (o.server && !o.listen) o.listen = parse_address("127.0.0.1:0");
    if (!o.server && !o.connect) {
        std::fprintf(stderr, "%.*s: client needs --connect\n", length, program.data());
        return false;
    }
    // True when exactly one of the two is given; both or neither is fine.
    if (o.server && (o.cert_file.empty() != o.key_file.empty())) {
        std::fprintf(stderr, "%.*s: --cert and --key go together\n", length, program.data());
        return false;
    }
    return true;
}

// ---- Server ---------------------------------------------------------------------------------

bool load_server_credentials(Ngtcp2PeerConfig& config, const std::string& cert_file, const std::string& key_file,
                             std::string_view program) {
    if (!cert_file.empty()) {
        const auto cert = read_file(cert_file);
        const auto key = read_file(key_file);
        // Checked before config is touched, so a failure leaves it as it was.
        if (!cert || !key) {
            std::fprintf(stderr, "%.*s: cannot read %s or %s\n", static_cast<int>(program.size()), program.data(),
                         cert_file.c_str(), key_file.c_str());
            return false;
        }
        config.certificate_pem = *cert;
        config.private_key_pem = *key;
        return true;
    }
    testing::CertOptions options;
    options.common_name = "localhost";
    options.dns_names = {"localhost"};
    options.ip_addresses = {"127.0.0.1", "::1"};
    const testing::TestCert cert = testing::make_cert(options);
    config.certificate_pem = cert.cert_pem();
    config.private_key_pem = cert.key_pem();
    return true;
}

// Each turn waits, drains the socket into the peers, then gives every connection its timers, its
// application turn and its sends. Connections are keyed by the client's address. The loop ends
// when stop becomes nonzero or the duration runs out; a duration of 0 sets no limit.
ServerLoopResult run_server_loop(UdpSocket& socket, ServerApp& app, const ServerLoopOptions& options,
                                 const volatile sig_atomic_t& stop) {
    std::map<std::string, ServerConnection> connections;
    ReceiveBatch batch;
    TransmitBatcher batcher;
    const std::uint64_t started = monotonic_ns();
    ServerLoopResult result;
    while (stop == 0) {
        std::uint64_t now = monotonic_ns();
        if (options.duration_s > 0 && seconds(now - started) >= options.duration_s) break;
        // Without traffic or timers the loop still wakes every 100 ms, so it notices stop and the
        // end of the duration.
        std::uint64_t deadline = now + 100 * kMillisecond;
        for (const auto& [key, c] : connections) {
            if (const auto due = c.peer->next_timeout()) deadline = std::min(deadline, *due);
        }
        std::vector<pollfd> fds{pollfd{socket.fd(), POLLIN, 0}};
        wait(fds, deadline);
        // The wait may have taken up to 100 ms, so the earlier time would be stale for the peers
        // and their timers.
        now = monotonic_ns();
        while (socket.receive(batch)) {
            for (const ReceivedDatagram& d : batch.datagrams()) {
                std::span<const std::uint8_t> payload = d.payload;
                // A datagram without a recognised header gets length 0, so the subspan calls below
                // leave it whole.
                const std::size_t header = ppv2_prefix_length(payload).value_or(0);
                const std::string key = address_key(d.from);
                auto found = connections.find(key);
                // A client port the system hands out again finds the connection it had before
                // closed or forgotten: its Initial starts a new one.
                if (found != connections.end() && (found->second.peer->closed() || found->second.forgotten)) {
                    // Other packets still go to the old connection, which lets a closed peer
                    // answer them with its close again.
                    const auto long_header = read_long_header(payload.subspan(header));
                    if (long_header && long_header->type == "Initial") {
                        connections.erase(found);
                        found = connections.end();
                    }
                }
                // For a client that changed address: each open peer is asked whether the datagram
                // belongs to it. This runs only for an address with no entry, so a known address
                // keeps its connection.
                if (found == connections.end() && options.follow_rebinding) {
                    const auto owner = std::find_if(connections.begin(), connections.end(), [&](const auto& entry) {
                        return !entry.second.peer->closed() && entry.second.peer->addressed_to(payload.subspan(header));
                    });
                    if (owner != connections.end()) {
                        // Map keys cannot be changed in place. Taking the node out and putting it
                        // back under the new key keeps the same ServerConnection, with its peer
                        // and flags.
                        auto node = connections.extract(owner);
                        if (!options.quiet) {
                            std::printf("%s: now from %s\n", format_address(node.mapped().remote).c_str(),
                                        format_address(d.from).c_str());
                        }
                        node.key() = key;
                        found = connections.insert(std::move(node)).position;
                    }
                }
                if (found == connections.end()) {
                    auto peer = Ngtcp2Peer::make(app.config_for(d.from), socket.local(), d.from, now);
                    // When no peer can be made, this datagram is dropped and the rest of the batch
                    // goes on.
                    if (!peer) continue;
                    ServerConnection made;
                    made.peer = std::move(peer);
                    made.remote = d.from;
                    made.created = now;
                    found = connections.emplace(key, std::move(made)).first;
                }
                ServerConnection& c = found->second;
                // Printed once per connection, though a client may put a header on each datagram.
                if (header != 0 && !c.header_printed && !options.quiet) {
                    c.header_printed = true;
                    std::printf("%s: PROXY v2 header %s\n", format_address(d.from).c_str(),
                                hex(payload.first(header)).c_str());
                }
                c.peer->handle_datagram(now, d.from, payload.subspan(header), d.ecn);
            }
            // A batch that is not full suggests the socket is drained, which saves one more
            // receive call.
            if (batch.datagrams().size() < ReceiveBatch::kSlots) break;
        }
        // The order matters: timers run first, the application then queues its data, and transmit
        // sends the outcome of both in the same turn.
        for (auto it = connections.begin(); it != connections.end();) {
            ServerConnection& c = it->second;
            Ngtcp2Peer& peer = *c.peer;
            serve_timeout(peer, now);
            if (!c.announced && peer.handshake_completed()) {
                c.announced = true;
                ++result.handshakes;
                if (!options.quiet) {
                    std::printf("%s: handshake done, ALPN %s, version %s\n", format_address(c.remote).c_str(),
                                peer.alpn().c_str(), version_text(peer.stats().version).c_str());
                }
            }
            app.on_turn(c, now);
            transmit(peer, socket, batcher, now);
            // Comes after transmit, so a close that happens while sending is reported in this
            // turn. The flag limits on_closed to one call while the connection lingers.
            if (peer.closed() && !c.reported) {
                c.reported = true;
                app.on_closed(c);
            }
            // A closed connection lingers to repeat its close; one that never opened (a
            // Version Negotiation, a Retry not followed) is dropped after a while.
            const bool stale = c.peer->closed()
                                   ? now > *peer.ended_at() + 3 * kSecond
                                   : !c.forgotten && !peer.handshake_completed() && now > c.created + 20 * kSecond;
            it = stale ? connections.erase(it) : std::next(it);
        }
        // Output to a pipe or file is normally held in a buffer; flushing each turn lets a
        // watching process see the lines as they happen.
        std::fflush(stdout);
    }
    // Counts the entries left in the map, including closed connections still lingering.
    result.open = connections.size();
    return result;
}

// ---- Datagram echo runs ----------------------------------------------------------------------

std::vector<std::uint8_t> datagram_payload(std::uint64_t seq, std::size_t size) {
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = Ngtcp2Peer::pattern_byte(seq * out.size() + i);
    for (std::size_t i = 0; i < 8 && i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
    return out;
}

// A wrong size gives nullopt. Datagrams too short for the whole number give 0, so they count as
// answers but cannot be told apart.
std::optional<std::uint64_t> datagram_sequence(std::span<const std::uint8_t> d, std::size_t size) {
    if (d.size() != size) return std::nullopt;
    if (d.size() < 8) return 0;
    std::uint64_t seq = 0;
    for (std::size_t i = 0; i < 8; ++i) seq = seq << 8 | d[i];
    return seq;
}

// Rebuilds the datagram from the sequence it carries and compares all bytes. With size 4 the
// sequences below 2^32 give four zero bytes, just as sequence 0 does, so the check still holds.
bool datagram_intact(std::span<const std::uint8_t> d, std::size_t size) {
    const std::optional<std::uint64_t> seq = datagram_sequence(d, size);
    if (!seq) return false;
    const std::vector<std::uint8_t> expected = datagram_payload(*seq, size);
    return std::equal(d.begin(), d.end(), expected.begin(), expected.end());
}

// Keeps up to in_flight datagrams unanswered and returns true once the run is over. received is a
// running total, not the number since the last call.
bool DatagramWindow::pump(Ngtcp2Peer& peer, std::uint64_t received, std::uint64_t target, std::uint64_t in_flight,
                          std::size_t size, std::uint64_t now) {
    if (received > last_received_) {
        last_received_ = received;
        last_answer_at_ = now;
    }
    // Late echoes of written-off datagrams may outnumber those still out.
    const auto outstanding = [&] {
        const std::uint64_t answered = received + written_off_;
        return sent_ > answered ? sent_ - answered : 0;
    };
    // Lost datagrams are not sent again, so a full window could stall for good. With 17 sent, 7
    // back and a window of 10, 200 ms of silence writes off 10 and makes room for 10 more.
    if (outstanding() >= in_flight && now > last_answer_at_ + 200 * kMillisecond) {
        written_off_ += outstanding();
        last_answer_at_ = now;
    }
    while (sent_ < target && outstanding() < in_flight) {
        peer.send_datagram(datagram_payload(sent_, size));
        ++sent_;
    }
    const bool all_back = received >= target;
    // Gives up one second after the last answer once everything is sent. A write-off also resets
    // that time, so it pushes the end back.
    const bool given_up = sent_ >= target && now > last_answer_at_ + kSecond;
    return all_back || given_up;
}

// ---- Client ---------------------------------------------------------------------------------

PeerAddress client_local(const std::optional<PeerAddress>& bind, const PeerAddress& server) {
    if (bind) return *bind;
    return server.storage.ss_family == AF_INET ? PeerAddress::v4({}, 0) : PeerAddress::v6({}, 0);
}

// The socket opens first because the peer needs its actual local address, including a port the
// system picked. Either failure is printed and gives nullopt.
std::optional<ClientLink> ClientLink::open(const Ngtcp2PeerConfig& config, const PeerAddress& local,
                                           const PeerAddress& server, std::uint64_t now, std::string_view program) {
    std::string error;
    std::optional<UdpSocket> socket = UdpSocket::open(local, error);
    if (!socket) {
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(), error.c_str());
        return std::nullopt;
    }
    auto peer = Ngtcp2Peer::make(config, socket->local(), server, now);
    if (!peer) {
        std::fprintf(stderr, "%.*s: the library refused to start a connection\n", static_cast<int>(program.size()),
                     program.data());
        return std::nullopt;
    }
    return ClientLink{std::move(*socket), std::move(peer), 0, false, false, {}};
}

// Reads until a batch comes back partly filled. Long headers are only looked at, to note a Retry
// and the offered versions; each datagram still goes to the peer.
void ClientLink::receive(ReceiveBatch& batch, std::uint64_t now, bool rebind_after_retry) {
    while (socket.receive(batch)) {
        bool rebind_now = false;
        for (const ReceivedDatagram& d : batch.datagrams()) {
            if (const auto header = read_long_header(d.payload)) {
                // Only the first Retry counts, so a repeated one cannot trigger another rebind.
                if (header->type == "Retry" && !retry) {
                    retry = true;
                    rebind_now = rebind_after_retry;
                }
                // Version 0 marks a Version Negotiation packet. Its list is kept and printed once,
                // even if the server repeats it.
                if (header->version == 0 && vn_versions.empty()) {
                    vn_versions = header->vn_versions;
                    std::string list;
                    for (const std::uint32_t v : header->vn_versions) list += " " + version_text(v);
                    std::printf("VN:%s\n", list.c_str());
                }
            }
            peer->handle_datagram(now, d.from, d.payload, d.ecn);
        }
        // Waits until the whole batch has reached the peer, so the Retry is handled before the
        // socket changes. If the rebind fails, it is not tried again here, as retry is already
        // set.
        if (rebind_now && !rebound) {
            rebound = rebind("after Retry");
            return;
        }
        if (batch.datagrams().size() < ReceiveBatch::kSlots) break;
    }
}

void ClientLink::send(TransmitBatcher& batcher, std::uint64_t now, const Ppv2Option& ppv2, const PeerAddress& server) {
    if (ppv2.mode == PpMode::None) return transmit(*peer, socket, batcher, now);
    transmit(*peer, socket, batcher, now, [&](std::vector<std::uint8_t>& payload) {
        // packets_sent grows with each datagram, not with each call, so Rotate shows a new source
        // port on each one. The header goes on after the peer has built the datagram, which makes
        // it larger than the peer's own size.
        const std::vector<std::uint8_t> prefix = ppv2_prefix(ppv2, server, packets_sent++);
        payload.insert(payload.begin(), prefix.begin(), prefix.end());
    });
}

// Moves to a new port on the same address, as a NAT change would look to the server. The old
// socket is replaced only once the new one is open, so a failure leaves the link working as
// before.
bool ClientLink::rebind(std::string_view why) {
    std::string error;
    std::optional<UdpSocket> moved = UdpSocket::open(with_port(socket.local(), 0), error);
    if (!moved) {
        std::printf("cannot rebind %.*s: %s\n", static_cast<int>(why.size()), why.data(), error.c_str());
        return false;
    }
    // Has to print before the assignment, while socket still gives the old address.
    std::printf("rebound %.*s: %s -> %s\n", static_cast<int>(why.size()), why.data(),
                format_address(socket.local()).c_str(), format_address(moved->local()).c_str());
    socket = std::move(*moved);
    return true;
}

}  // namespace kestrune::tools
