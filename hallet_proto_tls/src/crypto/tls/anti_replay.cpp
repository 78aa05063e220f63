/*
 * Remembers ClientHello keys until their expiry passes, so that GnuTLS can refuse early data it
 * has seen before. GnuTLS calls on_add through the handle set up in the constructor, and record
 * answers from a map of key to expiry, with a queue that tells what to drop first. One mutex
 * guards both, since sessions sharing the guard may run on several threads.
 */
#include "hallet_proto_tls/crypto/tls/anti_replay.hpp"

#include "common/logging/log.hpp"
#include "hallet_proto_tls/crypto/tls/log_target.hpp"

namespace hallet_proto_tls::crypto::tls {

ReplayStore::Outcome ReplayStore::record(std::time_t expires, std::span<const std::uint8_t> key) {
    // With a 10-second window, an expiry of 110 puts the present at 100.
    const std::time_t now = expires - window_seconds_;
    std::lock_guard lock(mutex_);
    // Whatever expired before the present can no longer be replayed.
    while (!by_expiry_.empty() && by_expiry_.front().first < now) {
        auto found = entries_.find(by_expiry_.front().second);
        // A key recorded again after its expiry has a newer time in the map than in its old queue
        // entry; comparing the two keeps that old entry from erasing the live one.
        if (found != entries_.end() && found->second == by_expiry_.front().first) entries_.erase(found);
        by_expiry_.pop_front();
    }
    std::string id(key.begin(), key.end());
    // An expiry equal to the present still counts as a replay, matching the strict comparison of
    // the eviction loop.
    if (auto found = entries_.find(id); found != entries_.end() && found->second >= now) return Outcome::Replayed;
    if (entries_.size() >= capacity_) return Outcome::Full;
    entries_.insert_or_assign(id, expires);
    by_expiry_.emplace_back(expires, std::move(id));
    return Outcome::Recorded;
}

std::size_t ReplayStore::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// The library takes the window in milliseconds and the store in seconds, so both get 10 seconds.
AntiReplay::AntiReplay(std::size_t capacity) : store_(capacity, kWindowMillis / 1000) {
    if (gnutls_anti_replay_init(&handle_) < 0) KLOG_FATAL("cannot allocate the 0-RTT replay guard");
    gnutls_anti_replay_set_window(handle_, kWindowMillis);
    // The handle keeps this raw pointer for on_add, so the object must stay at one address.
    gnutls_anti_replay_set_ptr(handle_, this);
    gnutls_anti_replay_set_add_function(handle_, &AntiReplay::on_add);
}

AntiReplay::~AntiReplay() { gnutls_anti_replay_deinit(handle_); }

void AntiReplay::enable(gnutls_session_t session) { gnutls_anti_replay_enable(session, handle_); }

int AntiReplay::on_add(void* self, std::time_t expires, const gnutls_datum_t* key, const gnutls_datum_t*) {
    switch (
        static_cast<AntiReplay*>(self)->store_.record(expires, std::span<const std::uint8_t>(key->data, key->size))) {
        case ReplayStore::Outcome::Recorded: return 0;
        case ReplayStore::Outcome::Replayed: return GNUTLS_E_DB_ENTRY_EXISTS;
        case ReplayStore::Outcome::Full: break;
    }
    KLOG_DEBUG("0-RTT replay store full, early data refused");
    return GNUTLS_E_DB_ERROR;
}

}  // namespace hallet_proto_tls::crypto::tls
