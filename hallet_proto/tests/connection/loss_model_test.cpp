// Loss detection against a model of its own: the sender-side recovery of RFC 9002
// (Appendix A, loss detection; Appendix B, NewReno) written out again here, without the
// connection's code, and fed the same random traces of sends, ACKs with their delays,
// reordering, losses and timer expiries. After every step the packets still tracked, the
// packets declared lost, the LossDetection deadline, the RTT estimate and the NewReno window
// must agree.
//
// Where the RFC leaves a choice, the model takes the connection's documented one:
// - congestion avoidance counts bytes (one MTU per window acknowledged, RFC 9002 section 7.3.3
//   allows any increase up to that), slow start's overshoot counting toward it;
// - a congestion event whose packet was sent in the recovery period is ignored altogether,
//   persistent congestion included, and the recovery period survives persistent congestion;
// - persistent congestion looks at one detection run: lost ack-eliciting packets with
//   consecutive numbers (a number acknowledged, never sent or lost earlier breaks the run);
// - an RTT sample needs the ACK to raise the largest acknowledged number;
// - the loss delay's 9/8 is taken in single precision.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "hallet_proto/connection/connection.hpp"
#include "recovery_fixture.hpp"

namespace hallet_proto::connection {
namespace {

using util::Duration;
using util::Instant;

// ---- The model ----

// How often the traces took the rarer roads, so that a trace generator that stops reaching
// them shows.
struct Roads {
    std::uint64_t timer_losses = 0;
    std::uint64_t ptos = 0;
    std::uint64_t persistent = 0;
};
Roads roads;

class RecoveryModel {
public:
    struct Settings {
        Duration initial_rtt;
        Duration max_ack_delay;
        std::uint64_t mtu;
        std::uint64_t initial_window;
    };

    explicit RecoveryModel(Settings s, Instant start)
        : s_(s),
          latest_rtt_(s.initial_rtt),
          rttvar_(s.initial_rtt / 2),
          min_rtt_(s.initial_rtt),
          cwnd_(s.initial_window),
          recovery_start_(start) {}

    void on_sent(std::uint64_t pn, Instant now, std::uint64_t bytes, bool ack_eliciting) {
        sent_[pn] = Packet{now, bytes, ack_eliciting};
        next_pn_ = pn + 1;
        if (ack_eliciting) last_eliciting_ = now;
        set_timer(now);
    }

    // `ranges` inclusive; `ack_delay` as the peer meant it.
    void on_ack(Instant now, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges, Duration ack_delay) {
        std::uint64_t largest = 0;
        for (const auto& r : ranges) largest = std::max(largest, r.second);
        const bool raises = !largest_acked_ || largest > *largest_acked_;
        if (raises) largest_acked_ = largest;

        std::vector<std::pair<std::uint64_t, Packet>> newly;
        for (const auto& [lo, hi] : ranges) {
            for (auto it = sent_.lower_bound(lo); it != sent_.end() && it->first <= hi;) {
                newly.emplace_back(*it);
                it = sent_.erase(it);
            }
        }
        if (newly.empty()) return;
        std::ranges::sort(newly, {}, &std::pair<std::uint64_t, Packet>::first);

        const bool largest_newly = newly.back().first == largest;
        const bool any_eliciting = std::ranges::any_of(newly, [](const auto& p) { return p.second.eliciting; });
        if (raises && largest_newly && any_eliciting) {
            update_rtt(now - newly.back().second.time, std::min(ack_delay, s_.max_ack_delay));
            if (!sample_mark_) sample_mark_ = next_pn_;
        }
        for (const auto& [pn, p] : newly) {
            if (p.bytes == 0) continue;
            in_flight_ -= p.bytes;
            if (p.eliciting) new_reno_acked(p);
        }
        detect_lost(now, true);
        pto_count_ = 0;  // the peer of a server has validated its address
        set_timer(now);
    }

    void on_timeout(Instant now) {
        if (loss_time_) {
            detect_lost(now, false);
            ++roads.timer_losses;
        } else {
            pto_count_ += 1;
            ++roads.ptos;
        }
        set_timer(now);
    }

    [[nodiscard]] std::optional<Instant> timer() const { return timer_; }
    [[nodiscard]] std::set<std::uint64_t> tracked() const {
        std::set<std::uint64_t> out;
        for (const auto& [pn, p] : sent_) out.insert(pn);
        return out;
    }
    [[nodiscard]] std::uint64_t lost_count() const { return lost_count_; }
    [[nodiscard]] std::uint64_t cwnd() const { return cwnd_; }
    [[nodiscard]] std::uint64_t in_flight() const { return in_flight_; }
    [[nodiscard]] std::optional<Duration> smoothed_rtt() const { return smoothed_rtt_; }
    void count_in_flight(std::uint64_t bytes) { in_flight_ += bytes; }

private:
    struct Packet {
        Instant time;
        std::uint64_t bytes;
        bool eliciting;
    };

    // RFC 9002 section 5.3.
    void update_rtt(Duration latest, Duration ack_delay) {
        latest_rtt_ = latest;
        if (!smoothed_rtt_) {
            min_rtt_ = latest;
            smoothed_rtt_ = latest;
            rttvar_ = latest / 2;
            return;
        }
        min_rtt_ = std::min(min_rtt_, latest);
        Duration adjusted = latest;
        if (latest >= min_rtt_ + ack_delay) adjusted = latest - ack_delay;
        const Duration diff = *smoothed_rtt_ > adjusted ? *smoothed_rtt_ - adjusted : adjusted - *smoothed_rtt_;
        rttvar_ = (3 * rttvar_ + diff) / 4;
        smoothed_rtt_ = (7 * *smoothed_rtt_ + adjusted) / 8;
    }

    [[nodiscard]] Duration srtt() const { return smoothed_rtt_.value_or(latest_rtt_); }
    [[nodiscard]] Duration pto_base() const {
        return srtt() + std::max(4 * rttvar_, Duration::from_millis(1)) + s_.max_ack_delay;
    }

    // RFC 9002 appendix A.10 with B.8.
    void detect_lost(Instant now, bool due_to_ack) {
        const Duration rtt = std::max(latest_rtt_, srtt());
        const double seconds = static_cast<double>(static_cast<float>(rtt.as_secs_f64()) * (9.0F / 8.0F));
        const Duration loss_delay = std::max(
            Duration::from_nanos(static_cast<std::uint64_t>(std::llround(seconds * 1e9))), Duration::from_millis(1));
        const Instant lost_before = now - loss_delay;
        loss_time_.reset();
        std::vector<std::pair<std::uint64_t, Packet>> lost;
        for (auto it = sent_.begin(); it != sent_.end() && it->first < *largest_acked_;) {
            const Packet& p = it->second;
            if (p.time <= lost_before || *largest_acked_ >= it->first + 3) {
                lost.emplace_back(*it);
                it = sent_.erase(it);
                continue;
            }
            const Instant when = p.time + loss_delay;
            if (!loss_time_ || when < *loss_time_) loss_time_ = when;
            ++it;
        }
        if (lost.empty()) return;
        lost_count_ += lost.size();

        std::optional<Instant> last_loss;
        std::uint64_t lost_bytes = 0;
        for (const auto& [pn, p] : lost) {
            if (p.bytes == 0) continue;
            in_flight_ -= p.bytes;
            lost_bytes += p.bytes;
            last_loss = p.time;
        }
        if (!last_loss) return;

        // Persistent congestion (RFC 9002 section 7.6.2), within runs of consecutive numbers.
        bool persistent = false;
        if (due_to_ack && sample_mark_) {
            const Duration period = pto_base() * 3;
            std::optional<Instant> first_in_run;
            std::optional<std::uint64_t> prev;
            for (const auto& [pn, p] : lost) {
                if (!prev || pn != *prev + 1) first_in_run.reset();
                prev = pn;
                if (!p.eliciting || pn < *sample_mark_) continue;
                if (!first_in_run) {
                    first_in_run = p.time;
                } else if (p.time - *first_in_run > period) {
                    persistent = true;
                }
            }
        }
        (void)lost_bytes;
        // RFC 9002 appendix B.6 and B.8.
        if (*last_loss <= recovery_start_) return;
        recovery_start_ = now;
        const auto reduced = static_cast<std::uint64_t>(static_cast<float>(cwnd_) * 0.5F);
        cwnd_ = std::max(reduced, 2 * s_.mtu);
        ssthresh_ = cwnd_;
        if (persistent) {
            cwnd_ = 2 * s_.mtu;
            ++roads.persistent;
        }
    }

    // RFC 9002 appendix B.5.
    void new_reno_acked(const Packet& p) {
        if (p.time <= recovery_start_) return;
        if (cwnd_ < ssthresh_) {
            cwnd_ += p.bytes;
            if (cwnd_ >= ssthresh_) bytes_acked_ = cwnd_ - ssthresh_;
            return;
        }
        bytes_acked_ += p.bytes;
        if (bytes_acked_ >= cwnd_) {
            bytes_acked_ -= cwnd_;
            cwnd_ += s_.mtu;
        }
    }

    // RFC 9002 appendix A.8, for a server's Data space.
    void set_timer(Instant) {
        if (loss_time_) {
            timer_ = loss_time_;
            return;
        }
        const bool eliciting_in_flight = std::ranges::any_of(sent_, [](const auto& e) { return e.second.eliciting; });
        if (!eliciting_in_flight) {
            timer_.reset();
            return;
        }
        timer_ = *last_eliciting_ + pto_base() * (std::uint64_t{1} << std::min<std::uint32_t>(pto_count_, 16));
    }

    Settings s_;
    std::map<std::uint64_t, Packet> sent_;
    std::uint64_t next_pn_ = 0;
    std::optional<std::uint64_t> largest_acked_;
    std::optional<Instant> loss_time_;
    std::optional<Instant> last_eliciting_;
    std::optional<Instant> timer_;
    std::uint32_t pto_count_ = 0;
    std::uint64_t lost_count_ = 0;
    std::optional<Duration> smoothed_rtt_;
    Duration latest_rtt_;
    Duration rttvar_;
    Duration min_rtt_;
    std::optional<std::uint64_t> sample_mark_;
    std::uint64_t in_flight_ = 0;
    std::uint64_t cwnd_;
    std::uint64_t ssthresh_ = UINT64_MAX;
    std::uint64_t bytes_acked_ = 0;
    Instant recovery_start_;
};

// ---- The trace ----

// What the peer received (by arrival time) and has not yet acknowledged.
struct Peer {
    std::multimap<Instant, std::uint64_t> arriving;  // packets still on the wire
    std::set<std::uint64_t> received;

    // The ACK ranges of everything received by `now`, highest first, at most `max_ranges`.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges(Instant now, std::size_t max_ranges) {
        while (!arriving.empty() && arriving.begin()->first <= now) {
            received.insert(arriving.begin()->second);
            arriving.erase(arriving.begin());
        }
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        for (auto it = received.rbegin(); it != received.rend() && out.size() < max_ranges; ++it) {
            if (!out.empty() && out.back().first == *it + 1) {
                out.back().first = *it;
            } else {
                out.emplace_back(*it, *it);
            }
        }
        return out;
    }
};

void run_trace(std::uint64_t seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    const auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
    const auto between = [&](std::uint64_t lo, std::uint64_t hi) {
        return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
    };

    testing::Sender sender(static_cast<std::uint8_t>(seed));
    Connection& c = sender.c;
    const auto mtu = c.path.current_mtu();

    RecoveryModel model({.initial_rtt = c.transport->initial_rtt(),
                         .max_ack_delay = c.ack_frequency.peer_ack_delay(),
                         .mtu = mtu,
                         .initial_window = c.path.controller->window()},
                        sender.h.t0);
    Peer peer;
    const double loss = 0.02 + 0.2 * static_cast<double>(seed % 4) / 3.0;
    const std::uint64_t base_delay_ms = between(5, 120);
    Instant now = sender.h.t0;
    // Every other trace has a blackout of a few seconds in both directions: long enough for
    // persistent congestion.
    const Instant blackout_start = sender.h.t0 + Duration::from_millis(between(1'000, 6'000));
    const Instant blackout_end = seed % 2 == 0 ? blackout_start + Duration::from_millis(between(1'500, 5'000))
                                               : blackout_start;
    const auto dark = [&](Instant t) { return blackout_start <= t && t < blackout_end; };

    const auto agree = [&](const char* after) {
        SCOPED_TRACE(after);
        std::set<std::uint64_t> tracked;
        c.space(SpaceId::Data).sent_packets().for_each([&](std::uint64_t pn, const packet_space::SentPacket&) {
            tracked.insert(pn);
        });
        EXPECT_EQ(tracked, model.tracked());
        EXPECT_EQ(c.counters.path.lost_packets, model.lost_count());
        EXPECT_EQ(c.timers.get(Timer::LossDetection), model.timer());
        EXPECT_EQ(c.path.rtt.smoothed_rtt(), model.smoothed_rtt());
        EXPECT_EQ(c.path.controller->window(), model.cwnd());
        EXPECT_EQ(c.path.in_flight.bytes, model.in_flight());
        return !::testing::Test::HasFailure();
    };

    for (int step = 0; step < 600; ++step) {
        const std::uint64_t what = between(0, 99);
        if (what < 55) {
            // Send a packet: mostly full ack-eliciting ones, some ACK-only ones; the window
            // is left to the model comparison, the sender here is never app-limited.
            const bool eliciting = !chance(0.1);
            const auto bytes = eliciting ? static_cast<std::uint16_t>(between(100, mtu)) : std::uint16_t{0};
            const std::uint64_t pn = sender.send(now, eliciting, bytes);
            model.count_in_flight(bytes);
            model.on_sent(pn, now, bytes, eliciting);
            if (!dark(now) && !chance(loss)) {
                // Jitter reorders arrivals.
                peer.arriving.emplace(now + Duration::from_millis(base_delay_ms + between(0, 30)), pn);
            }
        } else if (what < 85 && !dark(now)) {
            // The peer acknowledges; its ACK takes the one-way delay back.
            const Duration delay = Duration::from_micros(between(0, 30'000) & ~std::uint64_t{7});
            auto ranges = peer.ranges(now - Duration::from_millis(base_delay_ms) - delay, between(1, 8));
            if (ranges.empty()) continue;
            const auto result = sender.ack(now, ranges, delay.as_micros() >> 3, std::nullopt);
            ASSERT_TRUE(result.has_value()) << fmt::format("{}", result.error());
            model.on_ack(now, ranges, delay);
            if (!agree("ACK")) return;
        } else {
            // Time passes, up to the next deadline, which fires.
            const Instant later = now + Duration::from_millis(between(1, 300));
            const auto deadline = c.timers.get(Timer::LossDetection);
            if (deadline && *deadline <= later) {
                now = std::max(now, *deadline);
                sender.fire(now);
                model.on_timeout(now);
                if (!agree("timeout")) return;
            } else {
                now = later;
            }
            continue;
        }
        now += Duration::from_micros(between(0, 20'000));
        if (!agree("send")) return;
    }
}

TEST(LossDetectionModel, RandomTracesAgreeWithTheRfcModel) {
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        run_trace(seed);
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(roads.timer_losses, 0U);
    EXPECT_GT(roads.ptos, 0U);
    EXPECT_GT(roads.persistent, 0U);
}

}  // namespace
}  // namespace hallet_proto::connection
