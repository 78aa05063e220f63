/*
 * Queues at most one PATH_RESPONSE per peer address and keeps a byte account per address in a
 * second list. A push credits the account, then adds or refreshes the queue entry. The two take
 * calls look only at the last entry, so at most one of them can succeed for a given current
 * address. Bytes reported through `on_off_path_sent` lower what `off_path_budget` grants later.
 * Every queued address has an account, since accounts are made first and dropped only when nothing
 * is queued for them.
 */
#include "hallet_proto/connection/path_responses.hpp"

#include <algorithm>

#include "common/logging/log.hpp"
#include "hallet_proto/util/saturating.hpp"

namespace hallet_proto::connection::path_responses {
namespace {
constexpr std::string_view kLogTarget = "hallet_proto::connection::path_responses";
}  // namespace

void PathResponses::push(std::uint64_t packet, std::uint64_t token, const token::SocketAddress& remote,
                         std::uint64_t datagram_bytes) {
    auto same = std::ranges::find(pending_, remote, &Pending::remote);
    if (same == pending_.end() && pending_.size() >= kMaxPathResponses) {
        // Older challenges are not evicted: a flood from fresh addresses cannot displace them.
        KLOG_TRACE("ignoring excessive PATH_CHALLENGE");
        return;
    }
    // Touches only `traffic_`, so `same` stays valid; the bytes count even when the challenge
    // turns out older than the queued one.
    Traffic& traffic = traffic_for(remote);
    traffic.received = util::saturating_add(traffic.received, datagram_bytes);
    if (same == pending_.end()) {
        pending_.push_back(Pending{packet, token, remote});
    } else if (same->packet <= packet) {
        // An equal number replaces too: of two challenges from one packet, the token pushed later
        // is answered.
        same->packet = packet;
        same->token = token;
    }
}

std::optional<OffPathResponse> PathResponses::take_off_path(const token::SocketAddress& current) {
    if (pending_.empty() || pending_.back().remote == current) return std::nullopt;
    const Pending last = pending_.back();
    pending_.pop_back();
    return OffPathResponse{last.token, last.remote, off_path_budget(last.remote)};
}

std::optional<std::uint64_t> PathResponses::take_on_path(const token::SocketAddress& current) {
    if (pending_.empty() || pending_.back().remote != current) return std::nullopt;
    const std::uint64_t token = pending_.back().token;
    pending_.pop_back();
    return token;
}

void PathResponses::on_off_path_sent(const token::SocketAddress& remote, std::uint64_t bytes) noexcept {
    for (Traffic& traffic : traffic_) {
        if (traffic.remote == remote) traffic.sent = util::saturating_add(traffic.sent, bytes);
    }
}

std::uint64_t PathResponses::off_path_budget(const token::SocketAddress& remote) const noexcept {
    const Traffic* traffic = find_traffic(remote);
    if (traffic == nullptr) return 0;
    // With 1200 bytes received and 1000 sent, 3600 - 1000 leaves 2600; past the limit the result
    // stays at zero instead of wrapping.
    return util::saturating_sub(util::saturating_mul(traffic->received, paths::kAmplificationFactor), traffic->sent);
}

PathResponses::Traffic& PathResponses::traffic_for(const token::SocketAddress& remote) {
    auto it = std::ranges::find(traffic_, remote, &Traffic::remote);
    if (it != traffic_.end()) return *it;
    if (traffic_.size() >= kMaxPathResponses) {
        // Forget the oldest address that has no response waiting; one exists, as the queue is
        // not full when a new address is counted.
        const auto idle = std::ranges::find_if(traffic_, [this](const Traffic& t) {
            return std::ranges::find(pending_, t.remote, &Pending::remote) == pending_.end();
        });
        // Both counts go with the entry, so an address that returns starts again from zero.
        traffic_.erase(idle);
    }
    return traffic_.emplace_back(Traffic{remote});
}

const PathResponses::Traffic* PathResponses::find_traffic(const token::SocketAddress& remote) const noexcept {
    const auto it = std::ranges::find(traffic_, remote, &Traffic::remote);
    return it == traffic_.end() ? nullptr : &*it;
}

}  // namespace hallet_proto::connection::path_responses
