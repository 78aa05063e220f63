#pragma once

// A deterministic network simulator for QUIC endpoints: two nodes joined by two one-way
// links, discrete events on a virtual nanosecond clock. A link can delay, jitter, drop,
// duplicate, reorder and corrupt datagrams, enforce an MTU, serialise them through a
// bottleneck with a finite drop-tail queue, black out for windows of time and rewrite the
// sender's address (a NAT rebinding). Every random choice comes from one seed, so the same
// seed replays the same run: the event log's hash says whether it did.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hallet_proto/token.hpp"
#include "hallet_proto/util/rng.hpp"
#include "hallet_proto/util/time.hpp"

namespace hallet_proto::sim {

using Address = token::SocketAddress;
using util::Duration;
using util::Instant;

struct Datagram {
    Address source;
    Address destination;
    std::vector<std::uint8_t> payload;
    std::uint8_t ecn = 0;  // the IP header's two ECN bits
};

// An endpoint the simulator drives, shaped like the QUIC core's own driving interface: the
// simulator hands in datagrams and expired deadlines, and asks for datagrams to send and for
// the next deadline, always with the virtual time.
class Node {
public:
    virtual ~Node() = default;
    virtual void handle_datagram(Instant now, Datagram datagram) = 0;
    virtual void handle_timeout(Instant now) = 0;
    // The earliest instant the node wants `handle_timeout`; none while it waits for input.
    [[nodiscard]] virtual std::optional<Instant> poll_timeout() = 0;
    // One datagram that may leave now; none when the node has nothing more (or is paced).
    [[nodiscard]] virtual std::optional<Datagram> poll_transmit(Instant now) = 0;
};

// [start, end): everything sent into the link in this window is lost.
struct Blackout {
    Instant start;
    Instant end;
};

// From `at` on, the link replaces the sender's address by `source` (a NAT that picked a new
// mapping). Replies to the new address reach the sender only when `reachable`; replies to the
// addresses it used before still do unless `drops_previous` (the old mapping is gone).
struct Rewrite {
    Instant at;
    Address source;
    bool reachable = true;
    bool drops_previous = false;
};

struct LinkConfig {
    Duration delay = Duration::from_millis(10);  // one-way propagation
    Duration jitter;                             // extra delay, uniform in [0, jitter]; never reorders
    double loss = 0;                             // probability a datagram is lost
    double duplicate = 0;                        // probability it arrives twice
    double reorder = 0;                          // probability it is held back by `reorder_delay`
    Duration reorder_delay = Duration::from_millis(5);
    double corrupt = 0;      // probability one random bit of its payload is flipped
    std::size_t mtu = 1500;  // IP MTU: larger datagrams (with 28 or 48 bytes of IP and UDP header) are dropped
    std::uint64_t rate_bits_per_second = 0;  // bottleneck rate; 0: unlimited (no queue either)
    std::size_t queue_bytes = 64 * 1024;     // bytes the bottleneck may hold waiting; more are dropped
    std::uint8_t ecn_mark = 0;               // when not 0, the ECN bits every datagram arrives with
    std::vector<Blackout> blackouts;
    std::vector<Rewrite> rewrites;  // in time order
};

// What became of one datagram sent into a link.
enum class Fate : std::uint8_t { Delivered, Lost, QueueFull, TooBig, Blackout, Unreachable };

[[nodiscard]] std::string_view fate_name(Fate fate) noexcept;

struct LinkStats {
    std::uint64_t sent = 0;
    std::uint64_t sent_bytes = 0;
    std::uint64_t delivered = 0;
    std::uint64_t delivered_bytes = 0;
    std::uint64_t lost = 0;
    std::uint64_t queue_drops = 0;
    std::uint64_t too_big = 0;
    std::uint64_t blacked_out = 0;
    std::uint64_t unreachable = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t reordered = 0;
    std::uint64_t corrupted = 0;
};

// One datagram's entry in the capture: when it was sent, which way, its size, the types of
// the QUIC packets it coalesces (read from their headers before any corruption), and its fate.
struct CaptureRecord {
    Instant sent;
    Instant arrived;  // equal to `sent` when it never arrived
    char direction;   // '>' client to server, '<' server to client
    std::size_t size;
    std::string packet_types;  // "Initial+Handshake", "1-RTT", "Retry", "VN", "?" for what does not parse
    Fate fate;
    bool duplicate;  // the second copy of a duplicated datagram
};

[[nodiscard]] std::string format_record(const CaptureRecord& record);
// The packet types a datagram coalesces, as the capture names them.
[[nodiscard]] std::string packet_types(std::span<const std::uint8_t> payload);

// One direction of the path: decides the fate and arrival time of each datagram sent into it.
class Link {
public:
    Link(LinkConfig config, util::ConnectionRng rng) : config_(std::move(config)), rng_(rng) {}

    struct Arrival {
        Instant at;
        Datagram datagram;
    };
    // The arrivals (none, one, or two for a duplicate) of `datagram` sent at `now`, and its fate.
    Fate send(Instant now, Datagram datagram, std::vector<Arrival>& arrivals);

    [[nodiscard]] const LinkConfig& config() const noexcept { return config_; }
    [[nodiscard]] LinkConfig& config() noexcept { return config_; }
    [[nodiscard]] const LinkStats& stats() const noexcept { return stats_; }
    // A datagram sent to an address nobody holds.
    void count_unreachable() noexcept {
        ++stats_.sent;
        ++stats_.unreachable;
    }
    // The sender's address as this link rewrites it at `now`, and whether replies to it get back.
    [[nodiscard]] const Rewrite* rewrite_at(Instant now) const noexcept;

private:
    LinkConfig config_;
    util::ConnectionRng rng_;
    LinkStats stats_;
    Instant busy_until_;    // when the bottleneck finishes sending what it holds
    Instant last_arrival_;  // jitter keeps the order: nothing arrives before its predecessor
};

// The seed of a run: HALLET_SIM_SEED when set (to replay a failure), else `fallback`.
[[nodiscard]] std::uint64_t seed_from_env(std::uint64_t fallback);
// The seeds a scenario runs with: its own fixed seed (or HALLET_SIM_SEED), and in the long
// mode 49 more derived from it.
[[nodiscard]] std::vector<std::uint64_t> scenario_seeds(std::uint64_t fixed);
// Whether the long mode (many seeds, large transfers) is asked for: KESTRUNE_QUIC_SIM_LONG=1
// (or HALLET_SIM_LONG=1).
[[nodiscard]] bool long_mode();
// An independent generator for `stream` (a link, a node) of the run seeded with `seed`.
[[nodiscard]] util::ConnectionRng::Seed derive_seed(std::uint64_t seed, std::uint64_t stream);

// The virtual clock starts here rather than at zero, which some peers read as "unset".
inline constexpr Instant kSimulationStart = Instant::from_nanos(1'000'000'000);

class Simulator {
public:
    enum class Side : std::uint8_t { Client = 0, Server = 1 };

    // The client at `client_address` reaches the server through `up`; the server answers through `down`.
    Simulator(std::uint64_t seed, Address client_address, Address server_address, LinkConfig up, LinkConfig down);

    // The nodes are the caller's and must outlive the run.
    void attach(Side side, Node& node) { nodes_[static_cast<int>(side)] = &node; }

    // Runs until `done` holds (checked after every step), the virtual clock passes `deadline`,
    // nothing is left to happen, or the run stalls (a million steps without the clock
    // moving: see `stalled`). Returns whether `done` held.
    bool run_until(const std::function<bool()>& done, Instant deadline);
    // Runs for `duration` of virtual time (less when nothing is left to happen).
    void run_for(Duration duration);

    [[nodiscard]] Instant now() const noexcept { return now_; }
    [[nodiscard]] std::uint64_t seed() const noexcept { return seed_; }
    [[nodiscard]] Link& up() noexcept { return links_[0]; }
    [[nodiscard]] Link& down() noexcept { return links_[1]; }
    [[nodiscard]] const Address& client_address() const noexcept { return addresses_[0]; }
    [[nodiscard]] const Address& server_address() const noexcept { return addresses_[1]; }
    // An FNV-1a hash of every event (times, directions, sizes, fates): equal for equal runs.
    [[nodiscard]] std::uint64_t log_hash() const noexcept { return hash_; }
    [[nodiscard]] std::uint64_t steps() const noexcept { return steps_; }
    [[nodiscard]] bool stalled() const noexcept { return stalled_; }

    // The capture costs a header parse per datagram: on by default, off for benchmarks.
    void set_capture(bool on) { capture_on_ = on; }
    [[nodiscard]] const std::vector<CaptureRecord>& capture() const noexcept { return capture_; }
    // The last `count` capture lines, for a failure message.
    [[nodiscard]] std::string capture_tail(std::size_t count) const;

private:
    struct Event {
        Instant at;
        std::uint64_t sequence;  // ties go in the order the events were made
        int to;                  // the node index that receives
        std::size_t record;      // its capture entry, or SIZE_MAX
        Datagram datagram;
        friend bool operator>(const Event& a, const Event& b) noexcept {
            return a.at != b.at ? a.at > b.at : a.sequence > b.sequence;
        }
    };

    void flush(int from);
    void send(int from, Datagram datagram);
    void mix(std::uint64_t value) noexcept;

    std::uint64_t seed_;
    Address addresses_[2];
    Link links_[2];
    Node* nodes_[2] = {nullptr, nullptr};
    std::priority_queue<Event, std::vector<Event>, std::greater<>> events_;
    std::vector<Link::Arrival> arrivals_;
    std::vector<CaptureRecord> capture_;
    bool capture_on_ = true;
    Instant now_ = kSimulationStart;
    std::uint64_t sequence_ = 0;
    std::uint64_t steps_ = 0;
    std::uint64_t steps_at_instant_ = 0;
    bool stalled_ = false;
    std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

}  // namespace hallet_proto::sim
