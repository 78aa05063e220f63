#pragma once

// The UDP side of the libngtcp2 peer programs: a non-blocking socket that receives in
// batches (recvmmsg) with each datagram's ECN codepoint, and sends a run of equal-sized
// datagrams to one address as one GSO system call (UDP_SEGMENT, up to 64 segments), the
// way the reference server sends. Nothing here knows QUIC; a program drives it from its own
// poll loop.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/ngtcp2_peer/ngtcp2_peer.hpp"

namespace kestrune::tools {

using testing::PeerAddress;

// "127.0.0.1:443", "[::1]:443"; none for anything else.
[[nodiscard]] std::optional<PeerAddress> parse_address(std::string_view text);
[[nodiscard]] std::string format_address(const PeerAddress& address);
// The address as a map key (its bytes).
[[nodiscard]] std::string address_key(const PeerAddress& address);
// The same address with port 0 (to bind a new socket next to an old one).
[[nodiscard]] PeerAddress with_port(const PeerAddress& address, std::uint16_t port);
[[nodiscard]] std::uint16_t port_of(const PeerAddress& address);

// CLOCK_MONOTONIC in nanoseconds: the peers' timestamps.
[[nodiscard]] std::uint64_t monotonic_ns();

struct ReceivedDatagram {
    PeerAddress from;
    std::span<const std::uint8_t> payload;  // into the batch's buffer, valid until the next receive
    std::uint8_t ecn = 0;
};

// The slots one receive call fills; shared by every socket of a loop, so a thousand client
// sockets do not each hold a batch's worth of memory.
class ReceiveBatch {
public:
    static constexpr std::size_t kSlots = 32;
    static constexpr std::size_t kSlotSize = 65536;

    ReceiveBatch();
    [[nodiscard]] const std::vector<ReceivedDatagram>& datagrams() const noexcept { return datagrams_; }

private:
    friend class UdpSocket;
    std::vector<std::uint8_t> storage_;
    std::vector<ReceivedDatagram> datagrams_;
};

struct UdpCounters {
    std::uint64_t send_calls = 0;
    std::uint64_t datagrams_sent = 0;
    std::uint64_t receive_calls = 0;
    std::uint64_t datagrams_received = 0;
    std::uint64_t truncated = 0;
    // Datagrams by ECN codepoint (not-ECT, ECT(1), ECT(0), CE): whether a peer's marks survive.
    std::array<std::uint64_t, 4> ecn_sent{};
    std::array<std::uint64_t, 4> ecn_received{};
};

// "not-ECT a, ECT(0) b, ECT(1) c, CE d".
[[nodiscard]] std::string format_ecn(const std::array<std::uint64_t, 4>& counts);

class UdpSocket {
public:
    // Binds a non-blocking socket; the error text says why not.
    [[nodiscard]] static std::optional<UdpSocket> open(const PeerAddress& bind_to, std::string& error);
    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket();

    [[nodiscard]] int fd() const noexcept { return fd_; }
    [[nodiscard]] const PeerAddress& local() const noexcept { return local_; }

    // One recvmmsg: fills `batch` with what is waiting (up to its slots); false when nothing
    // was. A truncated datagram is dropped, never handed on.
    bool receive(ReceiveBatch& batch);
    // Sends `datagrams` to `to` with one ECN codepoint: runs of equal size (the last of a run
    // may be shorter) go as one GSO call; without GSO, one call each. A full send buffer
    // waits for room a little, then drops, as a network would.
    void send(const PeerAddress& to, std::uint8_t ecn, std::span<const std::span<const std::uint8_t>> datagrams);

    [[nodiscard]] const UdpCounters& counters() const noexcept { return counters_; }
    [[nodiscard]] bool gso() const noexcept { return gso_; }

private:
    UdpSocket(int fd, PeerAddress local) : fd_(fd), local_(local) {}
    bool send_one(const PeerAddress& to, std::uint8_t ecn, std::span<const std::span<const std::uint8_t>> run,
                  std::size_t segment);

    int fd_ = -1;
    PeerAddress local_;
    bool gso_ = true;
    UdpCounters counters_;
};

// Collects what a peer's poll_transmit gives and sends it in GSO runs per (address, ECN).
class TransmitBatcher {
public:
    static constexpr std::size_t kMaxBatch = 64;

    void add(testing::PeerDatagram datagram);
    [[nodiscard]] std::size_t size() const noexcept { return pending_.size(); }
    void flush(UdpSocket& socket);

private:
    std::vector<testing::PeerDatagram> pending_;
    std::vector<std::span<const std::uint8_t>> views_;
};

}  // namespace kestrune::tools
