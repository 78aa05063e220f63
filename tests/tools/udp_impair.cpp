// udp_impair: a UDP relay that impairs the road between QUIC peers on loopback, where the
// kernel offers no queueing discipline to do it. Clients send to the relay's port; each
// client address gets an upstream socket of its own towards the server, so the server's
// answers find their way back. Its options are `kUsage` below (`udp_impair --help`).
//
// Amplification is defined simply: the bytes the server sent against the bytes the client
// delivered to it, counted until the first client datagram delivered after the server's
// first datagram (the client answering is when a server may count its address as validated).

#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ngpeer/datagram_view.hpp"
#include "ngpeer/udp_socket.hpp"
#include "support/fake_tool.hpp"

namespace {

using kestrune::tools::format_address;
using kestrune::tools::PeerAddress;
using kestrune::tools::ReceiveBatch;
using kestrune::tools::UdpSocket;

using Clock = std::chrono::steady_clock;

// Relays UDP datagrams between many clients and one server on a single thread, dropping, altering
// or delaying them on the way. main turns the options into one Impairment per direction and calls
// Relay::step until a signal, the time limit or a poll error ends the loop. step polls the
// sockets, the drain methods hand each datagram to take, which decides its fate, and release_due
// sends what has come due from a time-ordered queue. Both directions share that queue but have
// their own counters and random generators. The signal handlers touch only g_stop, which main
// reads once per pass.
volatile std::sig_atomic_t g_stop = 0;

// The rules for one direction; the defaults leave traffic untouched. An unset mtu or first means
// no limit, whereas first = 0 drops everything. reorder_gap_ms matters only for datagrams that the
// reorder draw has picked.
struct Impairment {
    double loss = 0;
    double corrupt = 0;
    double duplicate = 0;
    double reorder = 0;
    double reorder_gap_ms = 5;
    double delay_ms = 0;
    std::optional<std::size_t> mtu;
    std::optional<std::uint64_t> first;
    std::vector<std::pair<double, double>> blackouts;  // milliseconds after the first datagram
};

// The values index the arrays of rules, generators, counters and names, so they must stay 0 and 1.
enum Direction : std::size_t { kC2S = 0, kS2C = 1 };
constexpr std::array<const char*, 2> kDirectionNames{"c2s", "s2c"};

// A dropped datagram counts under just one of lost, over_mtu, blacked_out and past_first, because
// take tests them in one chain. The corrupted, duplicated and reordered marks can overlap. A
// duplicated datagram can add two to sent, so sent may exceed received.
struct Counters {
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
    std::uint64_t bytes_in = 0;
    std::uint64_t lost = 0;
    std::uint64_t over_mtu = 0;
    std::uint64_t blacked_out = 0;
    std::uint64_t past_first = 0;
    std::uint64_t corrupted = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t reordered = 0;
};

// The type of the datagram's first QUIC packet, after a PROXY v2 header if there is one.
std::string packet_type(std::span<const std::uint8_t> data) {
    std::string prefix;
    // No value means there is no PROXY header, and zero marks a malformed one; otherwise the value
    // is the number of bytes to skip.
    if (const std::optional<std::size_t> header = kestrune::tools::ppv2_prefix_length(data)) {
        if (*header == 0) return "ppv2(malformed)";
        data = data.subspan(*header);
        prefix = "ppv2+";
    }
    // Guards the read of data[0] below: a datagram may be empty, or hold nothing after its PROXY
    // header.
    if (data.empty()) return prefix + "empty";
    // The top bit of the first byte tells QUIC's header forms apart: 0x40 has it clear and is
    // short, 0xC0 has it set and goes on to read_long_header.
    if ((data[0] & 0x80) == 0) return prefix + "short";
    const std::optional<kestrune::tools::LongHeader> header = kestrune::tools::read_long_header(data);
    return prefix + (header ? std::string(header->type) : "long(truncated)");
}

// A datagram waiting for its send time, with its own copy of the bytes. `socket` is borrowed: it
// points at the relay's listening socket or at one in its upstream map, whose entries stay until
// the relay ends.
struct Pending {
    Clock::time_point release;
    std::uint64_t order;
    Direction direction;
    UdpSocket* socket;
    PeerAddress to;
    std::uint8_t ecn;  // kept, as a router keeps it
    std::vector<std::uint8_t> payload;
    std::string fate;

    // Used through std::greater, this puts the earliest release on top of the priority queue.
    // Equal times fall back to arrival order: of two datagrams due at 10 ms, order 3 leaves before
    // order 4.
    bool operator>(const Pending& other) const {
        return release != other.release ? release > other.release : order > other.order;
    }
};

// Holds the whole state of the relay and is driven by repeated step calls from one thread. take
// sets start_ before it queues anything, which is why release_due may dereference it for each
// entry it finds.
class Relay {
public:
    // Each direction gets a generator with its own seed, so traffic one way does not shift the
    // draws of the other. Seed 1 gives 3 and 4, seed 2 gives 5 and 6, so neighbouring seeds do not
    // overlap either.
    Relay(UdpSocket listen, PeerAddress server, std::array<Impairment, 2> impairments, std::uint64_t seed, bool log)
        : listen_(std::move(listen)),
          server_(server),
          impairments_(std::move(impairments)),
          rngs_{std::mt19937_64(seed * 2 + 1), std::mt19937_64(seed * 2 + 2)},
          log_(log) {}

    // One pass: waits for a datagram or the next release, at most `limit`.
    bool step(Clock::duration limit) {
        // Rebuilt on each pass because new clients add sockets. Slot 0 is the listening socket,
        // and slot i belongs to keys[i - 1].
        std::vector<pollfd> fds;
        fds.push_back(pollfd{listen_.fd(), POLLIN, 0});
        // The pointers stay valid while drain_clients adds clients, since std::map does not move
        // its nodes. Sockets added during this pass are first polled in the next one.
        std::vector<const std::string*> keys;
        for (const auto& [key, upstream] : upstreams_) {
            fds.push_back(pollfd{upstream.socket.fd(), POLLIN, 0});
            keys.push_back(&key);
        }
        // Sleeps until the limit or the earliest release, whichever comes first: with a limit of
        // 100 ms and a datagram due in 3 ms, the wait is 3 ms. An overdue release would give a
        // negative time, so it is raised to zero and ppoll returns at once.
        Clock::duration wait = limit;
        if (!queue_.empty())
            wait = std::min(wait, std::max(Clock::duration::zero(), queue_.top().release - Clock::now()));
        // To the nanosecond: delays may be fractions of a millisecond.
        const auto wait_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        // ppoll takes whole seconds and the remaining nanoseconds apart: 100 ms becomes 0 s and
        // 100,000,000 ns.
        const timespec timeout{static_cast<time_t>(wait_ns / 1'000'000'000),
                               static_cast<long>(wait_ns % 1'000'000'000)};
        const int ready = ::ppoll(fds.data(), fds.size(), &timeout, nullptr);
        // A signal interrupts the wait with EINTR. That is no failure: the pass goes on and
        // returns true, and main's loop then sees g_stop.
        if (ready < 0 && errno != EINTR) return false;
        if (ready > 0) {
            if ((fds[0].revents & POLLIN) != 0) drain_clients();
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if ((fds[i].revents & POLLIN) != 0) drain_server(*keys[i - 1]);
            }
        }
        // Runs after a timeout too, which is how delayed datagrams leave when no new traffic
        // arrives.
        release_due();
        return true;
    }

    void print_summary() {
        print_amplification();
        for (std::size_t d = 0; d < 2; ++d) {
            const Counters& c = counters_[d];
            std::printf(
                "stats %s: received %llu (%llu bytes) sent %llu lost %llu over-mtu %llu blackout %llu past-first %llu "
                "corrupted %llu duplicated %llu reordered %llu\n",
                kDirectionNames[d], ull(c.received), ull(c.bytes_in), ull(c.sent), ull(c.lost), ull(c.over_mtu),
                ull(c.blacked_out), ull(c.past_first), ull(c.corrupted), ull(c.duplicated), ull(c.reordered));
        }
        std::fflush(stdout);
    }

private:
    // A client's own socket towards the server (in a node, so its address stays put).
    struct Upstream {
        UdpSocket socket;
        // Fixed when the entry is made. The map is keyed by client address, so a client that
        // changes its address becomes a new entry with another port towards the server.
        PeerAddress client;
    };

    // The %llu format needs exactly this type, and std::uint64_t is unsigned long on some
    // platforms.
    static unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

    // Empties the listening socket and opens an upstream socket for each sender not seen before.
    // The separate local ports let the server tell clients apart, and tell drain_server whose
    // answer it holds.
    void drain_clients() {
        while (listen_.receive(batch_)) {
            for (const kestrune::tools::ReceivedDatagram& d : batch_.datagrams()) {
                const std::string key = kestrune::tools::address_key(d.from);
                auto found = upstreams_.find(key);
                if (found == upstreams_.end()) {
                    // The family has to follow the server's, as this socket will send to it; port
                    // 0 leaves the choice of port to the system.
                    const PeerAddress any = server_.storage.ss_family == AF_INET ? PeerAddress::v4({}, 0)
                                                                                 : PeerAddress::v6({}, 0);
                    std::string error;
                    std::optional<UdpSocket> socket = UdpSocket::open(any, error);
                    if (!socket) {
                        std::fprintf(stderr, "udp_impair: upstream socket: %s\n", error.c_str());
                        // Loses only this datagram, which no counter sees because take is not
                        // reached. Nothing was added to the map, so the client's next datagram
                        // tries again.
                        continue;
                    }
                    found = upstreams_.emplace(key, Upstream{std::move(*socket), d.from}).first;
                    if (log_) {
                        std::printf("client %s via port %s\n", format_address(d.from).c_str(),
                                    format_address(found->second.socket.local()).c_str());
                    }
                }
                take(kC2S, found->second.socket, server_, d.payload, d.ecn);
            }
            // A batch with free slots means the socket had nothing more waiting, which spares a
            // final receive call that would find nothing.
            if (batch_.datagrams().size() < ReceiveBatch::kSlots) return;
        }
    }

    // Answers leave through listen_, so the client sees them come from the address it sent to. The
    // key was taken from the map by step, so at() finds it.
    void drain_server(const std::string& key) {
        Upstream& upstream = upstreams_.at(key);
        while (upstream.socket.receive(batch_)) {
            for (const kestrune::tools::ReceivedDatagram& d : batch_.datagrams()) {
                take(kS2C, listen_, upstream.client, d.payload, d.ecn);
            }
            if (batch_.datagrams().size() < ReceiveBatch::kSlots) return;
        }
    }

    // Draws nothing when p is 0, so turning a rule on changes the later draws in that direction.
    // The draw lies in [0, 1), so p = 1 accepts the whole range.
    bool chance(Direction d, double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rngs_[d]) < p; }

    // Decides a datagram's fate as it arrives; what passes waits in the queue for its release.
    void take(Direction d, UdpSocket& socket, const PeerAddress& to, std::span<const std::uint8_t> data,
              std::uint8_t ecn) {
        const Clock::time_point now = Clock::now();
        // The first datagram of either direction sets time zero for the log and for the blackouts.
        if (!start_) start_ = now;
        const Impairment& rule = impairments_[d];
        Counters& c = counters_[d];
        ++c.received;
        c.bytes_in += data.size();
        if (d == kS2C) {
            // Server bytes count on arrival, even if a rule then drops the datagram, whereas
            // client bytes count only in release_due, as they go out to the server.
            if (!amplification_closed_) server_bytes_ += data.size();
            server_spoke_ = true;
        }
        // Blackouts include their start but not their end: 100:200 drops at 100.0 ms and passes
        // again at 200.0 ms.
        const double at_ms = std::chrono::duration<double, std::milli>(now - *start_).count();
        std::string drop;
        // Each rule draws from the generator in the same order whatever the others decided,
        // so one seed gives the same losses with or without, say, an MTU.
        const bool lose = chance(d, rule.loss);
        const bool corrupt = chance(d, rule.corrupt);
        const bool duplicate = chance(d, rule.duplicate);
        const bool reorder = chance(d, rule.reorder);
        // Drawn even when nothing will be corrupted, so that the generator advances equally for
        // each datagram under the same rules.
        const std::uint64_t bit = rngs_[d]();
        // received already includes this datagram, so first = 3 passes numbers 1 to 3 and drops
        // from the fourth on. Datagrams that other rules drop use up the allowance too.
        if (rule.first && c.received > *rule.first) {
            drop = "drop-first";
            ++c.past_first;
        } else if (rule.mtu && data.size() > *rule.mtu) {
            drop = "drop-mtu";
            ++c.over_mtu;
        } else if (std::any_of(rule.blackouts.begin(), rule.blackouts.end(),
                               [&](const auto& b) { return at_ms >= b.first && at_ms < b.second; })) {
            drop = "drop-blackout";
            ++c.blacked_out;
        } else if (lose) {
            drop = "drop-loss";
            ++c.lost;
        }
        if (!drop.empty()) {
            log_line(d, at_ms, data, drop);
            return;
        }
        // The receive batch is overwritten by the next receive, while this datagram may wait in
        // the queue, so its bytes are copied.
        std::vector<std::uint8_t> payload(data.begin(), data.end());
        std::string fate = "pass";
        // An empty payload has no bit to flip, and the modulo below would divide by zero.
        if (corrupt && !payload.empty()) {
            // Picks one bit of the whole payload. With 100 bytes there are 800 bits, so a draw of
            // 1613 gives flip 13: byte 1, mask 0x20.
            const std::uint64_t flip = bit % (payload.size() * 8);
            payload[flip / 8] ^= static_cast<std::uint8_t>(1U << (flip % 8));
            fate += "+corrupt";
            ++c.corrupted;
        }
        auto release = now + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double, std::milli>(rule.delay_ms));
        // The gap comes on top of the delay. With a delay of 20 ms and a gap of 5 ms the datagram
        // leaves 25 ms after arrival, so those arriving less than 5 ms behind it overtake it,
        // unless they are held back as well.
        if (reorder) {
            release += std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double, std::milli>(rule.reorder_gap_ms));
            fate += "+reorder";
            ++c.reordered;
        }
        // Both copies share one release time and any flipped bit, and leave one after the other in
        // push order. This push copies payload and fate, so it has to come before the one that
        // moves them.
        if (duplicate) {
            ++c.duplicated;
            queue_.push(Pending{release, order_++, d, &socket, to, ecn, payload, fate + "+dup"});
        }
        queue_.push(Pending{release, order_++, d, &socket, to, ecn, std::move(payload), std::move(fate)});
        // Without a delay the release time has already come, so the datagram goes out here instead
        // of waiting for the next pass.
        release_due();
    }

    // Sends the queued datagrams that are due, earliest first, and keeps the client's side of the
    // amplification count. The clock is read once, so whatever falls due during the loop waits for
    // the next call.
    void release_due() {
        const Clock::time_point now = Clock::now();
        while (!queue_.empty() && queue_.top().release <= now) {
            // A reference into the queue itself: it ends with the pop below, so each use must come
            // before that, and nothing may be pushed in between.
            const Pending& next = queue_.top();
            if (next.direction == kC2S) {
                // The client's first datagram after the server's first closes the window.
                if (server_spoke_ && !amplification_closed_ && client_bytes_ > 0) {
                    // Set before printing, so the line goes out without its "not yet validated"
                    // note. The datagram that closes the window is not added to the client's
                    // bytes.
                    amplification_closed_ = true;
                    print_amplification();
                }
                if (!amplification_closed_) client_bytes_ += next.payload.size();
            }
            // Success is read from the socket's own count before and after the call. A datagram
            // that fails to go out is logged as such and dropped, not retried.
            const std::uint64_t before = next.socket->counters().datagrams_sent;
            const std::array<std::span<const std::uint8_t>, 1> one{next.payload};
            next.socket->send(next.to, next.ecn, one);
            const bool sent = next.socket->counters().datagrams_sent > before;
            if (sent) ++counters_[next.direction].sent;
            const double at_ms = std::chrono::duration<double, std::milli>(now - *start_).count();
            log_line(next.direction, at_ms, next.payload, sent ? next.fate : next.fate + "+send-failed");
            queue_.pop();
        }
    }

    void log_line(Direction d, double at_ms, std::span<const std::uint8_t> data, const std::string& fate) {
        if (!log_) return;
        // For a datagram that passes, the type is read from the bytes as sent, so a flipped bit in
        // the first byte can change the type shown. Dropped ones show the type as received.
        std::printf("%.3f %s %zu %s %s\n", at_ms, kDirectionNames[d], data.size(), packet_type(data).c_str(),
                    fate.c_str());
        std::fflush(stdout);
    }

    void print_amplification() {
        // Without client bytes the ratio is given as 0 to avoid dividing by zero; 3600 server
        // bytes against 1200 client bytes print as 3.00.
        const double ratio = client_bytes_ == 0
                                 ? 0.0
                                 : static_cast<double>(server_bytes_) / static_cast<double>(client_bytes_);
        std::printf("amplification: server %llu bytes / client %llu bytes = %.2f%s\n", ull(server_bytes_),
                    ull(client_bytes_), ratio, amplification_closed_ ? "" : " (client not yet validated)");
        std::fflush(stdout);
    }

    // Queued entries hold the address of this member, so a Relay must not be moved while datagrams
    // wait.
    UdpSocket listen_;
    PeerAddress server_;
    // Shared by both drain methods and refilled by each receive; take is done with a datagram
    // before the next one overwrites it.
    ReceiveBatch batch_;
    std::array<Impairment, 2> impairments_;
    std::array<std::mt19937_64, 2> rngs_;
    bool log_;
    // Entries are never removed, so a client keeps its socket and port until the relay ends, and
    // pointers to its socket stay good.
    std::map<std::string, Upstream> upstreams_;
    std::priority_queue<Pending, std::vector<Pending>, std::greater<>> queue_;
    std::uint64_t order_ = 0;
    std::optional<Clock::time_point> start_;
    std::array<Counters, 2> counters_{};
    std::uint64_t server_bytes_ = 0;
    std::uint64_t client_bytes_ = 0;
    bool server_spoke_ = false;
    bool amplification_closed_ = false;
};

constexpr const char* kUsage =
    R"(usage: udp_impair --server ADDR:PORT [--listen ADDR:PORT] [--seed N] [--log] [--duration S]
                  [--[c2s-|s2c-]IMPAIRMENT VALUE]...

Listens on 127.0.0.1:0 unless told otherwise and prints "listening on ADDR:PORT".
Every impairment applies to both directions, or to one when prefixed with "c2s-" (client
to server) or "s2c-" (server to client), e.g. --c2s-loss 0.05. Random choices follow --seed.
  --loss P          drops a datagram with probability P
  --corrupt P       flips one random bit of a datagram with probability P
  --duplicate P     sends a datagram twice with probability P
  --reorder P       holds a datagram back by --reorder-gap MS (default 5) with probability
                    P, so that the ones behind it overtake it
  --delay MS        delays every datagram by MS milliseconds (fractions allowed)
  --mtu N           drops datagrams whose payload exceeds N bytes
  --blackout A:B    drops every datagram from A to B milliseconds after the first
                    datagram the relay saw (repeatable)
  --first N         passes the first N datagrams, drops every later one
ECN codepoints pass unchanged.

--log prints one line per datagram as its fate is decided (when it leaves, for a delayed
one): milliseconds since the first datagram, direction, size, the QUIC packet type of its
first packet (after a PROXY v2 header, shown as "ppv2+"), and its fate: pass, drop-loss,
drop-mtu, drop-blackout or drop-first, with "+corrupt", "+dup", "+reorder" marks.

Amplification: the server's bytes against the client's until the client's first datagram
after the server's first, printed as "amplification: server S bytes / client C bytes = R"
when that datagram arrives and at exit, with each direction's counters ("stats c2s: ...").
Runs until SIGTERM, SIGINT or --duration seconds. Exit status: 0 stopped, 1 a socket
failed, 2 usage.
)";

// Returns the usage exit status so that callers can write `return usage()`; --help ignores it and
// exits 0.
int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

// Leaves `out` unchanged on failure, so a default set beforehand survives.
bool parse_number(std::string_view text, double& out) {
    const std::optional<double> parsed = kestrune::testing::parse_flag_number<double>(text);
    if (parsed) out = *parsed;
    return parsed.has_value();
}

// Applies one impairment option to the rules of the directions it names.
bool apply(std::array<Impairment, 2>& rules, std::string name, const std::string& value) {
    std::vector<std::size_t> directions{kC2S, kS2C};
    // Both prefixes are four characters long: c2s-loss becomes loss and touches only the
    // client-to-server rules.
    if (name.starts_with("c2s-")) {
        directions = {kC2S};
        name = name.substr(4);
    } else if (name.starts_with("s2c-")) {
        directions = {kS2C};
        name = name.substr(4);
    }
    double number = 0;
    std::optional<std::pair<double, double>> span;
    if (name == "blackout") {
        // Splits A:B at the first colon, so 100:250 gives 100 and 250. Equal ends are accepted but
        // cover nothing, as the end is exclusive.
        const auto colon = value.find(':');
        double from = 0;
        double to = 0;
        if (colon == std::string::npos || !parse_number(value.substr(0, colon), from) ||
            !parse_number(value.substr(colon + 1), to) || to < from) {
            return false;
        }
        span = std::pair(from, to);
    } else if (!parse_number(value, number) || number < 0) {
        return false;
    }
    const bool probability = name == "loss" || name == "corrupt" || name == "duplicate" || name == "reorder";
    // The cap of 1 holds for probabilities only; the other values are milliseconds, bytes or
    // counts.
    if (probability && number > 1) return false;
    // A later option overwrites an earlier one: --loss 0.1 followed by --c2s-loss 0.05 leaves 0.05
    // towards the server and 0.1 back. Blackouts add up instead. Fractions of mtu and first are
    // cut off, and an unknown name is refused at the end of the chain.
    for (const std::size_t d : directions) {
        Impairment& rule = rules[d];
        if (name == "loss")
            rule.loss = number;
        else if (name == "corrupt")
            rule.corrupt = number;
        else if (name == "duplicate")
            rule.duplicate = number;
        else if (name == "reorder")
            rule.reorder = number;
        else if (name == "reorder-gap")
            rule.reorder_gap_ms = number;
        else if (name == "delay")
            rule.delay_ms = number;
        else if (name == "mtu")
            rule.mtu = static_cast<std::size_t>(number);
        else if (name == "first")
            rule.first = static_cast<std::uint64_t>(number);
        else if (name == "blackout")
            rule.blackouts.push_back(*span);
        else
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<PeerAddress> server;
    std::optional<PeerAddress> listen = kestrune::tools::parse_address("127.0.0.1:0");
    std::uint64_t seed = 1;
    bool log = false;
    double duration_s = 0;
    std::array<Impairment, 2> rules{};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        }
        if (arg == "--log") {
            log = true;
            continue;
        }
        // The options from here on each take a value, so one that ends the command line is a usage
        // error.
        if (!arg.starts_with("--") || i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (arg == "--server") {
            server = kestrune::tools::parse_address(value);
            if (!server) return usage();
        } else if (arg == "--listen") {
            listen = kestrune::tools::parse_address(value);
            if (!listen) return usage();
        } else if (arg == "--seed") {
            const auto parsed = kestrune::testing::parse_flag_number<std::uint64_t>(value);
            if (!parsed) return usage();
            seed = *parsed;
        } else if (arg == "--duration") {
            if (!parse_number(value, duration_s)) return usage();
        } else if (!apply(rules, arg.substr(2), value)) {
            std::fprintf(stderr, "udp_impair: bad option %s %s\n", arg.c_str(), value.c_str());
            return usage();
        }
    }
    if (!server) return usage();

    std::string error;
    std::optional<UdpSocket> listen_socket = UdpSocket::open(*listen, error);
    if (!listen_socket) {
        std::fprintf(stderr, "udp_impair: %s\n", error.c_str());
        return 1;
    }
    // Installed before the listening line is printed, so a script that waits for that line can
    // signal at once and still get the summary.
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    std::printf("listening on %s\n", format_address(listen_socket->local()).c_str());
    // Standard output to a pipe is buffered in blocks; without the flush a waiting script would
    // not learn the port.
    std::fflush(stdout);

    Relay relay(std::move(*listen_socket), *server, rules, seed, log);
    const auto started = Clock::now();
    int status = 0;
    while (g_stop == 0) {
        // Zero means no time limit. The check runs once per pass, so the relay can overrun by
        // about one step.
        if (duration_s > 0 && Clock::now() - started >= std::chrono::duration<double>(duration_s)) break;
        // The 100 ms limit bounds how long a signal that arrives outside ppoll, or the end of the
        // duration, goes unnoticed while no traffic flows.
        if (!relay.step(std::chrono::milliseconds(100))) {
            std::perror("udp_impair: poll");
            status = 1;
            break;
        }
    }
    // Printed after a poll error as well. Datagrams still queued at this point are not sent, so
    // received can exceed the sent and dropped counts together.
    relay.print_summary();
    return status;
}
