/*
 * Joins one of our connections and one ngtcp2 peer in a single simulator, so that a scenario can
 * address either end by role. The constructor builds both nodes at the simulator's current time
 * and attaches each to the side its role names. Calls that take a role then compare it with
 * ours_role_ and go to our connection or to the peer, turning stream ids and failures into one
 * form for both. Time passes only through run_until, which handshake also uses.
 */
#include "mixed_pair.hpp"

#include <cstdio>
#include <utility>

#include "hallet_proto/connection/connection.hpp"
#include "sim/our_pair.hpp"
#include "sim/summary.hpp"

namespace hallet_proto::interop {

sim::ConnectionNodeSettings our_settings(Role role, std::uint64_t seed) {
    return role == Role::Server ? sim::our_server_settings(seed, false) : sim::our_client_settings(seed);
}

MixedPair::MixedPair(std::uint64_t seed, Role ours_role, const sim::LinkConfig& up, const sim::LinkConfig& down,
                     sim::ConnectionNodeSettings ours_settings,
                     const kestrune::testing::Ngtcp2PeerConfig& theirs_config)
    : sim(seed, kClientAddress, kServerAddress, up, down), ours_role_(ours_role) {
    const bool ours_client = ours_role == Role::Client;
    // The role decides, whatever the settings said. Only this flag is overwritten, so a
    // certificate or other role-dependent setting must already have been built for the same role.
    ours_settings.server = !ours_client;
    const sim::Address& our_address = ours_client ? kClientAddress : kServerAddress;
    const sim::Address& their_address = ours_client ? kServerAddress : kClientAddress;
    ours = std::make_unique<sim::ConnectionNode>(std::move(ours_settings), our_address, their_address, sim.now());
    theirs = std::make_unique<Ngtcp2Node>(theirs_config, their_address, our_address, sim.now());
    sim.attach(ours_client ? sim::Simulator::Side::Client : sim::Simulator::Side::Server, *ours);
    sim.attach(ours_client ? sim::Simulator::Side::Server : sim::Simulator::Side::Client, *theirs);
}

sim::AppNode& MixedPair::side(Role role) noexcept {
    if (role == ours_role_) return *ours;
    return *theirs;
}

bool MixedPair::handshake(sim::Duration limit) {
    return run_until([&] { return ours->handshake_completed() && theirs->handshake_completed(); }, limit);
}

bool MixedPair::run_until(const std::function<bool()>& done, sim::Duration limit) {
    // The simulator takes an absolute deadline: at 2 s of virtual time a limit of 5 s ends the run
    // at 7 s, so successive calls each get their full limit.
    return sim.run_until(done, sim.now() + limit);
}

std::optional<std::uint64_t> MixedPair::open_uni_stream(Role role) {
    if (role != ours_role_) {
        const std::int64_t id = theirs->peer().open_uni_stream();
        // The peer signals failure with a negative id, which must be caught before the cast or it
        // would become a huge unsigned stream number.
        if (id < 0) return std::nullopt;
        return static_cast<std::uint64_t>(id);
    }
    const std::optional<StreamId> id = ours->open_stream(Dir::Uni);
    if (!id) return std::nullopt;
    return id->value();
}

void MixedPair::reset_stream(Role role, std::uint64_t stream, std::uint64_t code) {
    if (role != ours_role_) return theirs->peer().reset_stream(static_cast<std::int64_t>(stream), code);
    (void)ours->connection()->send_stream(StreamId(stream)).reset(VarInt::from_u64_checked(code));
}

void MixedPair::stop_sending(Role role, std::uint64_t stream, std::uint64_t code) {
    if (role != ours_role_) return theirs->peer().stop_sending(static_cast<std::int64_t>(stream), code);
    (void)ours->connection()->recv_stream(StreamId(stream)).stop(VarInt::from_u64_checked(code));
}

bool MixedPair::initiate_key_update(Role role) {
    if (role != ours_role_) return theirs->peer().initiate_key_update(sim.now().as_nanos());
    connection::Connection* connection = ours->connection();
    if (connection == nullptr) return false;
    // Our call's outcome is read from the phase bit, which flips when an update starts: false
    // before and true after gives true, while an unchanged bit gives false.
    const bool phase = connection->key_phase;
    connection->initiate_key_update();
    return connection->key_phase != phase;
}

void MixedPair::report(const std::string& scenario, std::uint64_t bytes, bool hashes_match) {
    // Nodes are passed as client and server, not as ours and theirs, so the summary keeps its
    // order in both role assignments.
    std::printf("%s\n", sim::format_summary(
                            sim::summarize(sim, client(), server(), "QuicInterop." + scenario, bytes, hashes_match))
                            .c_str());
}

}  // namespace hallet_proto::interop
