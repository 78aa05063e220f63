#pragma once

// The client's resumption tickets: the newest ticket of each of the most recently used
// server names, with the transport parameters that server sent in the connection that
// issued it (0-RTT data must respect them). A ticket is handed out once.

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hallet_proto_tls/crypto/tls/key_schedule.hpp"

namespace hallet_proto_tls::crypto::tls {

struct CachedTicket {
    std::vector<std::uint8_t> session_data;                 // the TLS library's resumption blob
    std::vector<std::uint8_t> server_transport_parameters;  // encoded, as the server sent them
    CipherSuite suite = CipherSuite::Aes128GcmSha256;       // of the session the ticket resumes: the 0-RTT keys'
};

class TicketCache {
public:
    static constexpr std::size_t kDefaultCapacity = 256;

    explicit TicketCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

    // Keeps `ticket` as the one ticket of `server_name`; the least recently used name goes
    // when the cache is full.
    void insert(const std::string& server_name, CachedTicket ticket);
    // The ticket of `server_name`, removed from the cache.
    [[nodiscard]] std::optional<CachedTicket> take(std::string_view server_name);
    [[nodiscard]] std::size_t size() const;

private:
    using Entry = std::pair<std::string, CachedTicket>;

    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::list<Entry> recent_;  // most recently inserted first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> by_name_;
};

}  // namespace hallet_proto_tls::crypto::tls
