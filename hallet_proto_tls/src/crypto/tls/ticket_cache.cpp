/*
 * Keeps tickets in a list ordered by recency, with a map from server name to list node, both under
 * one mutex. The map's keys are views into the names stored in the nodes, so a map entry must go
 * before its node does. A capacity of 0 stores nothing.
 */
#include "hallet_proto_tls/crypto/tls/ticket_cache.hpp"

namespace hallet_proto_tls::crypto::tls {

void TicketCache::insert(const std::string& server_name, CachedTicket ticket) {
    if (capacity_ == 0) return;
    std::lock_guard lock(mutex_);
    if (auto found = by_name_.find(server_name); found != by_name_.end()) {
        found->second->second = std::move(ticket);
        // Splicing relinks the node without moving it, so the map's view and iterator stay valid.
        recent_.splice(recent_.begin(), recent_, found->second);
        return;
    }
    if (recent_.size() >= capacity_) {
        by_name_.erase(recent_.back().first);
        recent_.pop_back();
    }
    recent_.emplace_front(server_name, std::move(ticket));
    by_name_.emplace(recent_.front().first, recent_.begin());
}

std::optional<CachedTicket> TicketCache::take(std::string_view server_name) {
    std::lock_guard lock(mutex_);
    auto found = by_name_.find(server_name);
    if (found == by_name_.end()) return std::nullopt;
    auto entry = found->second;
    by_name_.erase(found);
    CachedTicket ticket = std::move(entry->second);
    recent_.erase(entry);
    return ticket;
}

std::size_t TicketCache::size() const {
    std::lock_guard lock(mutex_);
    return recent_.size();
}

}  // namespace hallet_proto_tls::crypto::tls
