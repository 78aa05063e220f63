#pragma once

// Scenarios written once against `AppNode`, so that every pairing (ours or libngtcp2 on
// either side) runs the same steps.

#include <cstdint>
#include <optional>
#include <string>

#include "app_node.hpp"
#include "simulator.hpp"

namespace hallet_proto::sim {

// Random impairments of both links: the probabilities of loss, reordering and a flipped bit.
struct Impairment {
    const char* name;
    double loss;
    double reorder;
    double corrupt;
};

// The scenarios' link: 10 ms one way with up to 0.5 ms of jitter, and `impairment`.
[[nodiscard]] LinkConfig impaired_link(const Impairment& impairment);

struct EchoOutcome {
    bool handshake = false;              // both sides completed it within the scenario's time
    bool echoed = false;                 // the stream came back whole, FIN included
    std::optional<StreamRecord> stream;  // the client's view of the echoed stream
    std::size_t datagrams_back = 0;
    bool server_ended = false;  // the server saw the client's close
    Instant closed_at;          // when the client closed
};

// The client opens a bidirectional stream, sends `bytes` pattern bytes and a FIN and
// `datagrams` 1000-byte datagrams to an echoing server, waits for all of it to come back,
// then closes with code 42 "Force disconnection on draining" and waits for the server to end.
[[nodiscard]] EchoOutcome run_echo(Simulator& sim, AppNode& client, AppNode& server, std::uint64_t bytes,
                                   int datagrams);

inline constexpr std::uint64_t kCloseCode = 42;
inline constexpr const char* kCloseReason = "Force disconnection on draining";

}  // namespace hallet_proto::sim
