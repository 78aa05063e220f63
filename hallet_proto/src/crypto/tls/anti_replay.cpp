#include "hallet_proto/crypto/tls/anti_replay.hpp"

#include "common/logging/log.hpp"

namespace hallet_proto::crypto::tls {

namespace {
constexpr std::string_view kLogTarget = "hallet_proto::crypto::tls::anti_replay";
constexpr std::time_t kWindowSeconds = AntiReplay::kWindowMillis / 1000;
}  // namespace

AntiReplay::AntiReplay(std::size_t capacity) : capacity_(capacity) {
    if (gnutls_anti_replay_init(&handle_) < 0) KLOG_FATAL("cannot allocate the 0-RTT replay guard");
    gnutls_anti_replay_set_window(handle_, kWindowMillis);
    gnutls_anti_replay_set_ptr(handle_, this);
    gnutls_anti_replay_set_add_function(handle_, &AntiReplay::on_add);
}

AntiReplay::~AntiReplay() { gnutls_anti_replay_deinit(handle_); }

void AntiReplay::enable(gnutls_session_t session) { gnutls_anti_replay_enable(session, handle_); }

std::size_t AntiReplay::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

int AntiReplay::on_add(void* self, std::time_t expires, const gnutls_datum_t* key, const gnutls_datum_t*) {
    auto* store = static_cast<AntiReplay*>(self);
    switch (store->record(expires, std::span<const std::uint8_t>(key->data, key->size))) {
        case Outcome::Recorded: return 0;
        case Outcome::Replayed: return GNUTLS_E_DB_ENTRY_EXISTS;
        case Outcome::Full: break;
    }
    return GNUTLS_E_DB_ERROR;
}

AntiReplay::Outcome AntiReplay::record(std::time_t expires, std::span<const std::uint8_t> key) {
    // The library gives each entry its expiry, about one window after the ClientHello it
    // stands for, so an entry made now expires near `expires`: whatever expired a window
    // before that can no longer be replayed and is dropped. No clock is read here.
    const std::time_t now = expires - kWindowSeconds;
    std::lock_guard lock(mutex_);
    while (!by_expiry_.empty() && by_expiry_.front().first < now) {
        auto found = entries_.find(by_expiry_.front().second);
        if (found != entries_.end() && found->second == by_expiry_.front().first) entries_.erase(found);
        by_expiry_.pop_front();
    }
    std::string id(key.begin(), key.end());
    if (auto found = entries_.find(id); found != entries_.end() && found->second >= now) return Outcome::Replayed;
    if (entries_.size() >= capacity_) {
        KLOG_DEBUG("0-RTT replay store full, early data refused");
        return Outcome::Full;
    }
    entries_.insert_or_assign(id, expires);
    by_expiry_.emplace_back(expires, std::move(id));
    return Outcome::Recorded;
}

}  // namespace hallet_proto::crypto::tls
