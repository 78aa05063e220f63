#pragma once

// Our connection against the libngtcp2 peer through the simulator, ours in either role: a
// scenario is written once and run with ours as the client and as the server. What
// `AppNode` does not offer (unidirectional streams, resets, key updates) is asked of each
// side by its role here.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ngtcp2_node.hpp"
#include "sim/app_node.hpp"
#include "sim/connection_node.hpp"
#include "sim/scenarios.hpp"
#include "sim/simulator.hpp"

namespace hallet_proto::interop {

enum class Role : std::uint8_t { Client, Server };

// The impairments every row runs at: a clean link, and 5 % loss with 5 % reordering and 0.1 %
// of datagrams with a flipped bit.
inline constexpr sim::Impairment kClean{"clean", 0, 0, 0};
inline constexpr sim::Impairment kLossy{"lossy", 0.05, 0.05, 0.001};
inline constexpr sim::Impairment kImpairments[] = {kClean, kLossy};

// Our side's settings for `role`: a server with a fresh ECDSA certificate for "localhost".
[[nodiscard]] sim::ConnectionNodeSettings our_settings(Role role, std::uint64_t seed);

class MixedPair {
public:
    MixedPair(std::uint64_t seed, Role ours_role, const sim::LinkConfig& up, const sim::LinkConfig& down,
              sim::ConnectionNodeSettings ours, const kestrune::testing::Ngtcp2PeerConfig& theirs);
    MixedPair(const MixedPair&) = delete;
    MixedPair& operator=(const MixedPair&) = delete;

    [[nodiscard]] sim::AppNode& client() noexcept { return side(Role::Client); }
    [[nodiscard]] sim::AppNode& server() noexcept { return side(Role::Server); }
    [[nodiscard]] sim::AppNode& side(Role role) noexcept;
    [[nodiscard]] bool ours_is(Role role) const noexcept { return ours_role_ == role; }

    // Runs until both sides completed the handshake, at most `limit` of virtual time.
    [[nodiscard]] bool handshake(sim::Duration limit);
    // Runs until `done` holds, at most `limit` from now.
    [[nodiscard]] bool run_until(const std::function<bool()>& done, sim::Duration limit);

    [[nodiscard]] std::optional<std::uint64_t> open_uni_stream(Role role);
    void reset_stream(Role role, std::uint64_t stream, std::uint64_t code);
    void stop_sending(Role role, std::uint64_t stream, std::uint64_t code);
    // Starts a key update now; false when the side cannot start one yet.
    [[nodiscard]] bool initiate_key_update(Role role);

    // Prints the summary line of the run as scenario "QuicInterop.<scenario>".
    void report(const std::string& scenario, std::uint64_t bytes, bool hashes_match);

    sim::Simulator sim;
    std::unique_ptr<sim::ConnectionNode> ours;
    std::unique_ptr<Ngtcp2Node> theirs;

private:
    Role ours_role_;
};

}  // namespace hallet_proto::interop
