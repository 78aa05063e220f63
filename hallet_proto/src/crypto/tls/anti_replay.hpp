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

namespace hallet_proto::crypto::tls {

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

    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] std::size_t capacity() const { return capacity_; }

private:
    enum class Outcome { Recorded, Replayed, Full };

    static int on_add(void* self, std::time_t expires, const gnutls_datum_t* key, const gnutls_datum_t* data);
    Outcome record(std::time_t expires, std::span<const std::uint8_t> key);

    gnutls_anti_replay_t handle_ = nullptr;
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::time_t> entries_;
    std::deque<std::pair<std::time_t, std::string>> by_expiry_;  // insertion order, nearly sorted
};

}  // namespace hallet_proto::crypto::tls
