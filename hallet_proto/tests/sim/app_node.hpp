#pragma once

// What a scenario asks of an endpoint, whichever implementation it is (ours or the libngtcp2
// peer): open streams, queue pattern bytes and datagrams, read what arrived (counted and
// hashed), close, and report the figures of the summary line. A scenario written against
// this runs for every pairing of client and server.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "simulator.hpp"
#include "summary.hpp"

namespace hallet_proto::sim {

// What one stream carried, as one side saw it.
struct StreamRecord {
    std::uint64_t received = 0;
    bool fin_received = false;
    std::optional<std::uint64_t> reset_code;
    std::uint64_t queued = 0;
    std::array<std::uint8_t, 32> received_sha256{};  // of everything received so far
    std::array<std::uint8_t, 32> sent_sha256{};      // of everything queued so far
};

class AppNode : public Node {
public:
    [[nodiscard]] virtual const char* implementation() const = 0;  // "ours", "ngtcp2"
    [[nodiscard]] virtual bool handshake_completed() const = 0;
    [[nodiscard]] virtual std::optional<Instant> handshake_completed_at() const = 0;
    // A new bidirectional stream's id; none when none may be opened now.
    [[nodiscard]] virtual std::optional<std::uint64_t> open_bidi_stream() = 0;
    virtual void send_pattern(std::uint64_t stream, std::uint64_t bytes, bool fin) = 0;
    virtual void send_datagram(std::span<const std::uint8_t> payload) = 0;
    [[nodiscard]] virtual std::optional<StreamRecord> stream(std::uint64_t id) const = 0;
    // Whether the stream's FIN arrived: what a run waits for, cheaper than `stream` (no hashes).
    [[nodiscard]] virtual bool stream_finished(std::uint64_t id) const = 0;
    [[nodiscard]] virtual std::size_t datagrams_received() const = 0;
    virtual void close(Instant now, std::uint64_t app_error_code, const std::string& reason) = 0;
    // How the connection ended, as the summary says it; empty while it is open.
    [[nodiscard]] virtual std::string ended() const = 0;
    [[nodiscard]] virtual std::uint32_t version() const = 0;
    // This side's figures; `outgoing` is the link its datagrams go out on.
    [[nodiscard]] virtual SideFigures figures(const Link& outgoing) const = 0;
};

// Datagrams `link` dropped, whatever the reason.
[[nodiscard]] std::uint64_t dropped(const LinkStats& link) noexcept;

// The summary of a run between `client` and `server` (the client sends on `sim.up()`).
[[nodiscard]] ScenarioSummary summarize(Simulator& sim, const AppNode& client, const AppNode& server,
                                        std::string scenario, std::uint64_t bytes, bool hashes_match);

}  // namespace hallet_proto::sim
