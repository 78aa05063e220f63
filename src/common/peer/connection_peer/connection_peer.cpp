/*
 * Sorts the far end of a connection into one of three variant alternatives and answers questions
 * about addresses and metadata from it. create decides the alternative from the socket address and
 * the optional header bytes; the accessors only look at what was stored. Those returning a pointer
 * or reference point into the object, so the results must not outlive it.
 */
#include "common/peer/connection_peer/connection_peer.hpp"

#include <fmt/format.h>

#include "common/text_utils/ip_text.hpp"
#include "ppv2_parser/parser.hpp"

namespace kestrune::common::connection_peer {
namespace {

std::optional<std::string> owned_copy(const std::optional<ppv2_parser::CowText>& text) {
    if (!text) return std::nullopt;
    return text->to_string();
}

}  // namespace

errors::Result<ConnectionPeer> ConnectionPeer::create(SocketAddress remote,
                                                      std::optional<std::span<const std::uint8_t>> header) {
    // No header and an empty one differ: an empty span still goes to the parser.
    if (!header) return ConnectionPeer(Direct{remote});
    auto parsed = ppv2_parser::parse_header(*header);
    if (!parsed) {
        return errors::fail(fmt::format("PPv2 Parse Error: Failed to parse header: {}", parsed.error().display()));
    }
    if (auto* proxy = std::get_if<ppv2_parser::Proxy>(&parsed->header)) {
        // The parsed texts may refer to the caller's header bytes, so they are turned into owned
        // ones before being stored; the buffer can then go away.
        return ConnectionPeer(PPv2Remote{remote, std::move(proxy->connection).into_owned()});
    }
    return ConnectionPeer(PPv2Local{remote});
}

const Ppv2ProxiedConnection* ConnectionPeer::metadata() const {
    if (const auto* remote = std::get_if<PPv2Remote>(&peer_)) return &remote->metadata;
    return nullptr;
}

const SocketAddress& ConnectionPeer::tcp_peer_address() const {
    // The lambda spells out its reference return type. Without it the address would be returned by
    // value, and this function would hand out a reference to a dead temporary.
    return std::visit(
        [](const auto& peer) -> const SocketAddress& {
            if constexpr (std::is_same_v<std::decay_t<decltype(peer)>, PPv2Remote>) {
                return peer.proxy;
            } else {
                return peer.address;
            }
        },
        peer_);
}

// For a LOCAL header this is the balancer's own address, as no client is described.
const SocketAddress& ConnectionPeer::client_address() const {
    if (const auto* remote = std::get_if<PPv2Remote>(&peer_)) return remote->metadata.source;
    return tcp_peer_address();
}

// Unlike client_address there is no fallback to the socket's address, so a caller can tell a
// forwarded client from a direct one.
std::optional<SocketAddress> ConnectionPeer::forwarded_address() const {
    if (const auto* remote = std::get_if<PPv2Remote>(&peer_)) return remote->metadata.source;
    return std::nullopt;
}

// Two absences fall together here: a peer without metadata and a header without this value both
// give none.
std::optional<std::string> ConnectionPeer::private_link_vpc_id() const {
    const auto* record = metadata();
    return record != nullptr ? owned_copy(record->ombrine_vpc_id) : std::nullopt;
}

std::optional<std::string> ConnectionPeer::private_link_vpce_id() const {
    const auto* record = metadata();
    return record != nullptr ? owned_copy(record->ombrine_vpce_id) : std::nullopt;
}

std::optional<std::string> ConnectionPeer::private_link_frell_account_id() const {
    const auto* record = metadata();
    return record != nullptr ? owned_copy(record->ombrine_frell_account_id) : std::nullopt;
}

std::string ConnectionPeer::debug() const {
    const auto text = [](const SocketAddress& address) {
        return text_utils::format_socket_address(address.address, address.port);
    };
    if (const auto* direct = std::get_if<Direct>(&peer_)) return fmt::format("Direct({})", text(direct->address));
    if (const auto* local = std::get_if<PPv2Local>(&peer_)) return fmt::format("PPv2Local({})", text(local->address));
    // The other two alternatives have already returned, so the get finds the one that is left.
    const auto& remote = std::get<PPv2Remote>(peer_);
    return fmt::format("PPv2Remote {{ proxy: {}, metadata: {} }}", text(remote.proxy), remote.metadata.debug());
}

}  // namespace kestrune::common::connection_peer
