#include "simulator.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "hallet_proto/packet.hpp"
#include "hallet_proto/util/bytes.hpp"

namespace hallet_proto::sim {

namespace {

constexpr std::size_t kNoRecord = std::numeric_limits<std::size_t>::max();
constexpr std::uint64_t kMaxStepsAtOneInstant = 1'000'000;

// IP and UDP header bytes in front of a UDP payload.
std::size_t header_overhead(const Address& address) noexcept { return address.family == Address::Family::V4 ? 28 : 48; }

// Versions whose long headers the capture reads: every one either side may speak.
constexpr std::uint32_t kCaptureVersions[] = {0x00000001, 0xff00001d, 0xff00001e, 0xff00001f,
                                              0xff000020, 0xff000021, 0xff000022};

std::uint64_t env_u64(const char* name, bool& found) {
    const char* text = std::getenv(name);
    found = text != nullptr && *text != '\0';
    return found ? std::strtoull(text, nullptr, 0) : 0;
}

}  // namespace

std::string_view fate_name(Fate fate) noexcept {
    switch (fate) {
        case Fate::Delivered: return "delivered";
        case Fate::Lost: return "lost";
        case Fate::QueueFull: return "queue-full";
        case Fate::TooBig: return "too-big";
        case Fate::Blackout: return "blackout";
        case Fate::Unreachable: return "unreachable";
    }
    return "?";
}

std::string packet_types(std::span<const std::uint8_t> payload) {
    std::string out;
    std::optional<util::BytesMut> rest = util::BytesMut::copy_from(payload);
    while (rest && !rest->empty()) {
        if (!out.empty()) out += '+';
        auto split = packet::PartialDecode::make(std::move(*rest), 8, kCaptureVersions, true);
        if (!split) {
            out += std::holds_alternative<packet::UnsupportedVersion>(split.error().value) ? "?version" : "?";
            break;
        }
        const packet::PartialDecode& first = split->first;
        if (first.is_version_negotiate()) {
            out += "VN";
        } else if (first.is_retry()) {
            out += "Retry";
        } else if (first.is_initial()) {
            out += "Initial";
        } else if (first.is_0rtt()) {
            out += "0-RTT";
        } else if (first.is_short()) {
            out += "1-RTT";
        } else {
            out += "Handshake";
        }
        rest = std::move(split->rest);
    }
    return out;
}

std::string format_record(const CaptureRecord& record) {
    std::string line = fmt::format("{:>14}ns {} {:>5}B {}", record.sent.as_nanos(), record.direction, record.size,
                                   record.packet_types);
    if (record.fate == Fate::Delivered) {
        fmt::format_to(std::back_inserter(line), " arrived {}ns", record.arrived.as_nanos());
    } else {
        fmt::format_to(std::back_inserter(line), " {}", fate_name(record.fate));
    }
    if (record.duplicate) line += " (duplicate)";
    return line;
}

const Rewrite* Link::rewrite_at(Instant now) const noexcept {
    const Rewrite* current = nullptr;
    for (const Rewrite& rewrite : config_.rewrites) {
        if (rewrite.at > now) break;
        current = &rewrite;
    }
    return current;
}

Fate Link::send(Instant now, Datagram datagram, std::vector<Arrival>& arrivals) {
    const std::size_t size = datagram.payload.size();
    ++stats_.sent;
    stats_.sent_bytes += size;
    // Every datagram draws the same numbers whatever becomes of it, so that one fate does not
    // shift the random choices of all the datagrams after it.
    const bool lose = rng_.chance(config_.loss);
    const bool duplicate = rng_.chance(config_.duplicate);
    const bool reorder = rng_.chance(config_.reorder);
    const bool corrupt = rng_.chance(config_.corrupt);
    const std::uint64_t jitter = rng_.below(config_.jitter.as_nanos() + 1);
    const std::uint64_t bit = rng_.below(std::max<std::uint64_t>(size, 1) * 8);

    for (const Blackout& window : config_.blackouts) {
        if (now >= window.start && now < window.end) {
            ++stats_.blacked_out;
            return Fate::Blackout;
        }
    }
    if (size + header_overhead(datagram.destination) > config_.mtu) {
        ++stats_.too_big;
        return Fate::TooBig;
    }
    if (lose) {
        ++stats_.lost;
        return Fate::Lost;
    }
    Instant departure = now;
    if (config_.rate_bits_per_second != 0) {
        const std::uint64_t wire_bits = (size + header_overhead(datagram.destination)) * 8;
        const Duration serialise = Duration::from_nanos(wire_bits * 1'000'000'000 / config_.rate_bits_per_second);
        const Instant start = std::max(now, busy_until_);
        // The bytes still waiting in front of this datagram.
        const std::uint64_t backlog_bits = (start - now).as_nanos() * config_.rate_bits_per_second / 1'000'000'000;
        if (backlog_bits / 8 + size > config_.queue_bytes) {
            ++stats_.queue_drops;
            return Fate::QueueFull;
        }
        busy_until_ = start + serialise;
        departure = busy_until_;
    }
    Instant arrival = std::max(departure + config_.delay + Duration::from_nanos(jitter), last_arrival_);
    last_arrival_ = arrival;
    if (reorder) {
        ++stats_.reordered;
        arrival += config_.reorder_delay;
    }
    if (corrupt && size != 0) {
        ++stats_.corrupted;
        datagram.payload[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
    }
    if (config_.ecn_mark != 0) datagram.ecn = config_.ecn_mark;
    ++stats_.delivered;
    stats_.delivered_bytes += size;
    if (duplicate) {
        ++stats_.duplicated;
        arrivals.push_back({arrival, datagram});
    }
    arrivals.push_back({arrival, std::move(datagram)});
    return Fate::Delivered;
}

std::uint64_t seed_from_env(std::uint64_t fallback) {
    bool found = false;
    const std::uint64_t seed = env_u64("HALLET_SIM_SEED", found);
    return found ? seed : fallback;
}

bool long_mode() {
    for (const char* name : {"KESTRUNE_QUIC_SIM_LONG", "HALLET_SIM_LONG"}) {
        bool found = false;
        if (env_u64(name, found) != 0 && found) return true;
    }
    return false;
}

std::vector<std::uint64_t> scenario_seeds(std::uint64_t fixed) {
    const std::uint64_t first = seed_from_env(fixed);
    std::vector<std::uint64_t> seeds{first};
    bool replay = false;
    (void)env_u64("HALLET_SIM_SEED", replay);
    if (long_mode() && !replay) {
        for (std::uint64_t i = 1; i < 50; ++i) seeds.push_back(first * 1'000 + i);
    }
    return seeds;
}

util::ConnectionRng::Seed derive_seed(std::uint64_t seed, std::uint64_t stream) {
    util::ConnectionRng::Seed out{};
    for (std::size_t i = 0; i < 8; ++i) {
        out[i] = static_cast<std::uint8_t>(seed >> (8 * i));
        out[8 + i] = static_cast<std::uint8_t>(stream >> (8 * i));
    }
    out[16] = 0x51;  // keeps an all-zero seed and stream from giving an all-zero key
    return out;
}

Simulator::Simulator(std::uint64_t seed, Address client_address, Address server_address, LinkConfig up, LinkConfig down)
    : seed_(seed),
      addresses_{client_address, server_address},
      links_{Link(std::move(up), util::ConnectionRng(derive_seed(seed, 1))),
             Link(std::move(down), util::ConnectionRng(derive_seed(seed, 2)))} {}

void Simulator::mix(std::uint64_t value) noexcept {
    for (int i = 0; i < 8; ++i) {
        hash_ ^= (value >> (8 * i)) & 0xff;
        hash_ *= 0x100000001b3ULL;
    }
}

void Simulator::send(int from, Datagram datagram) {
    Link& link = links_[from];
    const int to = 1 - from;
    if (from == 0) {
        // The client's datagrams leave through its NAT, which may have rebound.
        if (const Rewrite* rewrite = link.rewrite_at(now_)) datagram.source = rewrite->source;
    }
    const std::size_t size = datagram.payload.size();
    std::size_t record = kNoRecord;
    if (capture_on_) {
        record = capture_.size();
        capture_.push_back(
            {now_, now_, from == 0 ? '>' : '<', size, packet_types(datagram.payload), Fate::Delivered, false});
    }
    Fate fate = Fate::Delivered;
    arrivals_.clear();
    bool routed = true;
    if (from == 1) {
        // Replies find the client at its own address or at an address its NAT has used, as
        // long as no later mapping dropped the earlier ones.
        routed = datagram.destination == addresses_[0];
        for (const Rewrite& rewrite : links_[0].config().rewrites) {
            if (rewrite.at > now_) break;
            if (rewrite.source == datagram.destination) {
                routed = rewrite.reachable;
            } else if (rewrite.drops_previous) {
                routed = false;
            }
        }
        datagram.destination = addresses_[0];
    } else {
        routed = datagram.destination == addresses_[1];
    }
    if (!routed) {
        fate = Fate::Unreachable;
        link.count_unreachable();
    } else {
        fate = link.send(now_, std::move(datagram), arrivals_);
    }
    mix(now_.as_nanos());
    mix(static_cast<std::uint64_t>(from) << 32 | static_cast<std::uint64_t>(fate) << 24 | size);
    if (record != kNoRecord) capture_[record].fate = fate;
    for (std::size_t i = 0; i < arrivals_.size(); ++i) {
        std::size_t entry = record;
        if (i + 1 < arrivals_.size() && record != kNoRecord) {
            // The first of two arrivals is the duplicate.
            entry = capture_.size();
            CaptureRecord copy = capture_[record];
            copy.duplicate = true;
            capture_.push_back(std::move(copy));
        }
        events_.push(Event{arrivals_[i].at, sequence_++, to, entry, std::move(arrivals_[i].datagram)});
    }
}

void Simulator::flush(int from) {
    Node* node = nodes_[from];
    if (node == nullptr) return;
    while (std::optional<Datagram> datagram = node->poll_transmit(now_)) send(from, std::move(*datagram));
}

bool Simulator::run_until(const std::function<bool()>& done, Instant deadline) {
    for (;;) {
        // Checked before the nodes' output is taken too, so that a run can stop on the state
        // an input left without asking the nodes for anything more.
        if (done()) return true;
        flush(0);
        flush(1);
        if (done()) return true;
        ++steps_;
        // The next thing to happen: a datagram arriving or a node's deadline; ties go to
        // arrivals, then to the client.
        std::optional<Instant> next;
        int timer_node = -1;
        if (!events_.empty()) next = events_.top().at;
        for (int i = 0; i < 2; ++i) {
            if (nodes_[i] == nullptr) continue;
            std::optional<Instant> t = nodes_[i]->poll_timeout();
            if (t && (!next || *t < *next)) {
                next = t;
                timer_node = i;
            }
        }
        if (!next || *next > deadline) {
            now_ = std::max(now_, deadline);
            return false;
        }
        if (*next <= now_) {
            // A node that keeps asking for a deadline it has already had makes no progress:
            // stop rather than spin forever at one instant.
            if (++steps_at_instant_ > kMaxStepsAtOneInstant) {
                stalled_ = true;
                return false;
            }
        } else {
            steps_at_instant_ = 0;
        }
        now_ = std::max(now_, *next);
        mix(now_.as_nanos());
        if (timer_node >= 0) {
            mix(0x7100 | static_cast<std::uint64_t>(timer_node));
            nodes_[timer_node]->handle_timeout(now_);
            continue;
        }
        Event event = std::move(const_cast<Event&>(events_.top()));
        events_.pop();
        if (event.record != kNoRecord) capture_[event.record].arrived = now_;
        mix(0xde00 | static_cast<std::uint64_t>(event.to));
        if (nodes_[event.to] != nullptr) nodes_[event.to]->handle_datagram(now_, std::move(event.datagram));
    }
}

void Simulator::run_for(Duration duration) {
    const Instant until = now_ + duration;
    run_until([] { return false; }, until);
}

std::string Simulator::capture_tail(std::size_t count) const {
    std::string out;
    const std::size_t first = capture_.size() > count ? capture_.size() - count : 0;
    for (std::size_t i = first; i < capture_.size(); ++i) {
        out += format_record(capture_[i]);
        out += '\n';
    }
    return out;
}

}  // namespace hallet_proto::sim
