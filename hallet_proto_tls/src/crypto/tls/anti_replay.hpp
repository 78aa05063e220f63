#pragma once

// The server's replay guard for 0-RTT: the TLS library recognises a ClientHello it has seen
// within the window, and this store remembers what it has seen. The store is bounded: when
// it is full, the library is told the entry cannot be recorded, so the handshake goes on
// without early data instead of growing memory under a flood of resumptions.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

#include <gnutls/gnutls.h>

namespace hallet_proto_tls::crypto::tls {

// The ClientHellos seen within the window, at most `capacity` of them. No clock is read:
// each entry comes with its expiry, about one window after the ClientHello it stands for,
// so the newest expiry less one window is taken as the present.
class ReplayStore {
public:
    enum class Outcome { Recorded, Replayed, Full };

    ReplayStore(std::size_t capacity, std::time_t window_seconds)
        : capacity_(capacity), window_seconds_(window_seconds) {}

    Outcome record(std::time_t expires, std::span<const std::uint8_t> key);
    [[nodiscard]] std::size_t size() const;

private:
    std::size_t capacity_;
    std::time_t window_seconds_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::time_t> entries_;
    std::deque<std::pair<std::time_t, std::string>> by_expiry_;  // insertion order, nearly sorted
};

class AntiReplay {
public:
    static constexpr std::uint32_t kWindowMillis = 10'000;
    static constexpr std::size_t kDefaultCapacity = 65'536;

    explicit AntiReplay(std::size_t capacity = kDefaultCapacity);
    ~AntiReplay();
    AntiReplay(const AntiReplay&) = delete;
    AntiReplay& operator=(const AntiReplay&) = delete;

    // Makes `session` check its ClientHello against this store before it accepts early data.
    void enable(gnutls_session_t session);

private:
    static int on_add(void* self, std::time_t expires, const gnutls_datum_t* key, const gnutls_datum_t* data);

    gnutls_anti_replay_t handle_ = nullptr;
    ReplayStore store_;
};

}  // namespace hallet_proto_tls::crypto::tls
