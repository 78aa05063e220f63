/*
 * Sorts incoming datagrams to the connection or waiting attempt they belong to, and decides what
 * an unclaimed one gets: a new attempt, a version negotiation, a close, a stateless reset or
 * silence. Endpoint::handle strips an optional PROXY header, decodes the packet header and tries
 * the route tables of ConnectionIndex in a fixed order. Connections report back through
 * handle_event, which keeps those tables in step with the ConnectionMeta of each connection until
 * it drains. The tables set up here hash with SipHash under random keys, so a peer that picks its
 * ids or addresses cannot predict which ones collide.
 */
#include "hallet_proto/endpoint/endpoint.hpp"

#include <algorithm>
#include <array>

#include "common/logging/log.hpp"
#include "hallet_proto/endpoint/log_target.hpp"
#include "hallet_proto/endpoint/ppv2.hpp"

namespace hallet_proto::endpoint {

namespace {

// Clients pad their first Initial to this size; nothing smaller earns an answer that could
// be larger than it (RFC 9000 sections 14.1 and 6).
constexpr std::size_t kMinInitialSize = 1200;
// Between two warnings about datagrams without a valid PROXY v2 header.
constexpr util::Duration kPpv2WarnInterval = util::Duration::from_secs(10);

// Braced initialisation evaluates left to right, so a generator with a fixed seed gives the same
// key on every run.
util::SipKey draw_key(util::ConnectionRng& rng) noexcept { return util::SipKey{rng.next_u64(), rng.next_u64()}; }

// The bytes that identify an address: family, IP, port. Flow label and scope are left out,
// which keeps equal addresses hashing equal.
std::size_t put_address(std::array<std::uint8_t, 64>& out, std::size_t at, const SocketAddress& a) noexcept {
    out[at++] = static_cast<std::uint8_t>(a.family);
    const auto ip = a.ip_bytes();
    std::copy(ip.begin(), ip.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    at += ip.size();
    // High byte first: port 4433 is 0x1151 and is written as 0x11, 0x51.
    out[at++] = static_cast<std::uint8_t>(a.port >> 8);
    out[at++] = static_cast<std::uint8_t>(a.port);
    return at;
}

// Erases the entry only while it still leads to `to`. If connection 3 and later connection 5
// stored the same address, the entry names 5, and draining 3 must leave it in place.
template <class Map, class Key, class Value>
void erase_route(Map& map, const Key& key, const Value& to) {
    if (const auto it = map.find(key); it != map.end() && it->second == to) map.erase(it);
}

DatagramEvent to_connection(ConnectionHandle ch, DatagramConnectionEvent event) {
    return datagram_event::ToConnection{ch, ConnectionEvent{std::move(event)}};
}

}  // namespace

std::size_t KeyedHash::operator()(const ConnectionId& id) const noexcept {
    return static_cast<std::size_t>(util::siphash24(key_, id.bytes()));
}

std::size_t KeyedHash::operator()(const SocketAddress& address) const noexcept {
    std::array<std::uint8_t, 64> bytes{};
    const std::size_t len = put_address(bytes, 0, address);
    return static_cast<std::size_t>(util::siphash24(key_, std::span(bytes).first(len)));
}

// Without a local IP nothing is appended, so the hash covers the remote address alone. The local
// part has no port.
std::size_t KeyedHash::operator()(const FourTuple& addresses) const noexcept {
    std::array<std::uint8_t, 64> bytes{};
    std::size_t len = put_address(bytes, 0, addresses.remote);
    if (addresses.local_ip) {
        bytes[len++] = static_cast<std::uint8_t>(1 + static_cast<int>(addresses.local_ip->family));
        std::copy(addresses.local_ip->ip.begin(), addresses.local_ip->ip.end(),
                  bytes.begin() + static_cast<std::ptrdiff_t>(len));
        len += addresses.local_ip->ip.size();
    }
    return static_cast<std::size_t>(util::siphash24(key_, std::span(bytes).first(len)));
}

std::size_t KeyedHash::operator()(const token::ResetToken& token) const noexcept {
    return static_cast<std::size_t>(util::siphash24(key_, token.bytes()));
}

// The inner tables, one per remote address, share inner_key_, while the outer table hashes under a
// key of its own.
ResetTokenTable::ResetTokenTable(util::ConnectionRng& rng)
    : inner_key_(draw_key(rng)), by_remote_(0, KeyedHash(draw_key(rng))) {}

// Returns true when this remote already had the token. The entry then leads to `ch`, and the
// connection that held it before is no longer found by it.
bool ResetTokenTable::insert(const SocketAddress& remote, const token::ResetToken& token, ConnectionHandle ch) {
    auto [outer, created] = by_remote_.try_emplace(remote, 0, KeyedHash(inner_key_));
    auto [entry, inserted] = outer->second.insert_or_assign(token, ch);
    return !inserted;
}

// A token that has since passed to another connection stays. An inner table left empty is erased
// with its remote, so addresses without tokens do not pile up.
void ResetTokenTable::remove(const SocketAddress& remote, const token::ResetToken& token, ConnectionHandle ch) {
    const auto outer = by_remote_.find(remote);
    if (outer == by_remote_.end()) return;
    erase_route(outer->second, token, ch);
    if (outer->second.empty()) by_remote_.erase(outer);
}

// A token counts only together with the remote address it was stored for; the same bytes from
// elsewhere find nothing.
std::optional<ConnectionHandle> ResetTokenTable::get(const SocketAddress& remote,
                                                     std::span<const std::uint8_t, 16> token) const {
    const auto outer = by_remote_.find(remote);
    if (outer == by_remote_.end()) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    std::copy(token.begin(), token.end(), bytes.begin());
    // The table's equality is `ResetToken`'s, which compares in constant time.
    const auto inner = outer->second.find(token::ResetToken(bytes));
    if (inner == outer->second.end()) return std::nullopt;
    return inner->second;
}

// Each of these tables draws a separate key, so what collides in one says nothing about the
// others.
ConnectionIndex::ConnectionIndex(util::ConnectionRng& rng)
    : connection_ids_initial(0, KeyedHash(draw_key(rng))),
      incoming_connection_remotes(0, KeyedHash(draw_key(rng))),
      outgoing_connection_remotes(0, KeyedHash(draw_key(rng))),
      connection_reset_tokens(rng) {}

// The state being overwritten moves into a local whose destructor gives the warning if it was
// still armed. Taking over the flag disarms `other`, so one attempt does not warn twice.
// Self-assignment must change nothing, hence the test.
IncomingImproperDropWarner& IncomingImproperDropWarner::operator=(IncomingImproperDropWarner&& other) noexcept {
    if (this != &other) {
        IncomingImproperDropWarner dropped(std::move(*this));
        armed_ = std::exchange(other.armed_, false);
    }
    return *this;
}

IncomingImproperDropWarner::~IncomingImproperDropWarner() {
    if (armed_) {
        KLOG_WARN(
            "hallet_proto::Incoming dropped without passing to Endpoint::accept/refuse/retry/ignore (may cause memory "
            "leak and eventual inability to accept new connections)");
    }
}

// Members are initialised in the order the class declares them: rng_ must come before index_,
// which draws its keys from it, and config_ after rng_ and cid_generator_, which still read the
// `config` argument that config_ moves from.
Endpoint::Endpoint(std::shared_ptr<const config::EndpointConfig> config,
                   std::shared_ptr<const config::ServerConfig> server_config, bool mtu_discovery_allowed,
                   std::optional<Seed> seed)
    : rng_([&] {
          // An explicit seed wins over the one in the configuration; without either, the generator
          // is seeded by the operating system.
          if (seed) return util::ConnectionRng(*seed);
          if (config->rng_seed()) return util::ConnectionRng(*config->rng_seed());
          return util::ConnectionRng::from_os();
      }()),
      index_(rng_),
      cid_generator_(config->cid_generator_factory()()),
      config_(std::move(config)),
      server_config_(std::move(server_config)),
      mtu_discovery_allowed_(mtu_discovery_allowed),
      wall_clock_([] { return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()); }) {
}

// A null pointer ends the intake of new attempts: handle then gives unclaimed datagrams at most a
// stateless reset. Established connections keep their routes.
void Endpoint::set_server_config(std::shared_ptr<const config::ServerConfig> server_config) {
    server_config_ = std::move(server_config);
}

void Endpoint::set_wall_clock(WallClock clock) { wall_clock_ = std::move(clock); }

std::chrono::sys_seconds Endpoint::wall_now() const { return wall_clock_(); }

// On success the header is cut off the front of `data` and returned, leaving the QUIC datagram. On
// failure `data` is unchanged and the result is empty.
std::optional<util::Bytes> Endpoint::parse_ppv2_header(util::Instant now, util::BytesMut& data) {
    const auto len = ppv2::get_ppv2_header_len(data.span());
    if (len) return std::move(data.split_to(*len)).freeze();
    // A direct client keeps working: the datagram goes on whole. One line per datagram would
    // let such a client flood the log, so after the first only one per interval is written.
    if (!ppv2_warned_at_) {
        KLOG_WARN("An error occurred while getting ppv2 header len: {:?}", len.error());
        ppv2_warned_at_ = now;
    } else if (now - *ppv2_warned_at_ >= kPpv2WarnInterval) {
        // Failures at 0, 3, 7 and 12 seconds log at 0, count two in silence, and log at 12 with "2
        // more suppressed". The interval then starts again from 12.
        if (ppv2_warnings_suppressed_ == 0) {
            KLOG_WARN("An error occurred while getting ppv2 header len: {:?}", len.error());
        } else {
            KLOG_WARN("An error occurred while getting ppv2 header len: {:?} ({} more suppressed)", len.error(),
                      ppv2_warnings_suppressed_);
        }
        ppv2_warned_at_ = now;
        ppv2_warnings_suppressed_ = 0;
    } else {
        ++ppv2_warnings_suppressed_;
    }
    return std::nullopt;
}

// An empty result means that the datagram was dropped or stored for a waiting attempt. The bytes
// of a response are written to `buf`, and the returned event describes them.
std::optional<DatagramEvent> Endpoint::handle(util::Instant now, const SocketAddress& remote,
                                              std::optional<IpAddress> local_ip, std::optional<EcnCodepoint> ecn,
                                              util::BytesMut data, util::BytesMut& buf) {
    // Dropped on every path but the one that makes a new attempt.
    std::optional<util::Bytes> ppv2_header;
    if (server_config_ && server_config_->ppv2_enabled()) ppv2_header = parse_ppv2_header(now, data);
    // Every size rule below measures the QUIC datagram alone.
    const std::size_t len = data.size();
    const FourTuple addresses{remote, local_ip};

    // A short header does not state how long its destination id is, so the decoder has to be told
    // the length of the local ids.
    auto split = packet::PartialDecode::make(std::move(data), cid_generator_->cid_len(), config_->supported_versions(),
                                             config_->grease_quic_bit());
    if (!split) {
        // An unknown version is the one decoding error that may get an answer, and only from an
        // endpoint with a server configuration.
        const auto* unsupported = std::get_if<packet::UnsupportedVersion>(&split.error().value);
        if (unsupported == nullptr) {
            KLOG_TRACE("malformed header: {}", split.error());
            return std::nullopt;
        }
        if (!server_config_) {
            KLOG_DEBUG("dropping packet with unsupported version");
            return std::nullopt;
        }
        // A spoofed small packet must not draw a larger answer at its victim.
        if (len < kMinInitialSize) {
            KLOG_DEBUG("dropping short packet with unsupported version ({} bytes)", len);
            return std::nullopt;
        }
        KLOG_TRACE("sending version negotiation");
        return datagram_event::Response{version_negotiation(*unsupported, addresses, buf)};
    }

    packet::PartialDecode& first = split->first;
    // A copy, because event() and finish() move the packet away while the id is still needed. For
    // the same reason event() may run only once per datagram.
    const ConnectionId dst_cid = first.dst_cid();
    auto event = [&] { return DatagramConnectionEvent{now, remote, ecn, std::move(first), std::move(split->rest)}; };

    // Routing, first match wins.
    std::optional<RouteDatagramTo> route;
    // Ids handed out by this endpoint come first. An empty id identifies nobody and is matched by
    // address further down.
    if (!dst_cid.empty()) {
        if (const auto it = index_.connection_ids.find(dst_cid); it != index_.connection_ids.end()) route = it->second;
    }
    // Until the client learns an id of the server's, it sends to one it chose itself, which is
    // kept in a table of its own. Only Initial and 0-RTT packets are looked up there.
    if (!route && (first.is_initial() || first.is_0rtt())) {
        if (const auto it = index_.connection_ids_initial.find(dst_cid); it != index_.connection_ids_initial.end()) {
            route = it->second;
        }
    }
    // With empty ids the addresses must tell connections apart: incoming ones by remote address
    // and local IP together, outgoing ones by remote address alone.
    if (!route && dst_cid.empty()) {
        if (const auto it = index_.incoming_connection_remotes.find(addresses);
            it != index_.incoming_connection_remotes.end()) {
            route = it->second;
        } else if (const auto out = index_.outgoing_connection_remotes.find(remote);
                   out != index_.outgoing_connection_remotes.end()) {
            route = out->second;
        }
    }
    // A stateless reset looks like an ordinary short packet whose last 16 bytes are the token, so
    // this runs after the id and address lookups have failed. A match goes to the connection that
    // stored the token.
    if (!route && first.len() >= token::ResetToken::kSize) {
        const auto bytes = first.data().last<token::ResetToken::kSize>();
        if (const auto ch = index_.connection_reset_tokens.get(remote, bytes)) route = *ch;
    }

    if (route) {
        if (const auto* ch = std::get_if<ConnectionHandle>(&*route)) return to_connection(*ch, event());
        const IncomingIdx idx = std::get<IncomingIdx>(*route);
        IncomingBuffer* buffer = incoming_buffers_.get(idx.value);
        // Without a server configuration (removed while the attempt waits) there are no
        // limits to buffer under: the datagram is dropped.
        if (buffer == nullptr || !server_config_) return std::nullopt;
        // Written as a subtraction so that no sum can overflow. The first comparison in each pair
        // keeps the subtraction from wrapping when a new configuration has lowered the limit. With
        // a limit of 10000 and 9000 bytes held, 1000 remain, so a datagram of 1200 is dropped.
        const std::uint64_t n = len;
        const bool fits_one = buffer->total_bytes <= server_config_->incoming_buffer_size() &&
                              n <= server_config_->incoming_buffer_size() - buffer->total_bytes;
        const bool fits_all = all_incoming_buffers_total_bytes_ <= server_config_->incoming_buffer_size_total() &&
                              n <= server_config_->incoming_buffer_size_total() - all_incoming_buffers_total_bytes_;
        if (fits_one && fits_all) {
            // The count is that of the whole datagram, including coalesced packets. Both totals
            // grow together and have to shrink together when the buffer is released.
            buffer->datagrams.push_back(event());
            buffer->total_bytes += n;
            all_incoming_buffers_total_bytes_ += n;
        }
        return std::nullopt;
    }

    // Nobody's.
    if (!server_config_) {
        KLOG_DEBUG("packet for unrecognized connection {}", dst_cid);
        if (auto reset = stateless_reset(now, len, addresses, dst_cid, buf)) return datagram_event::Response{*reset};
        return std::nullopt;
    }
    if (first.is_initial()) {
        // Checked before the keys are derived, so short datagrams cost no cryptographic work.
        if (len < kMinInitialSize) {
            KLOG_DEBUG("ignoring short initial for connection {}", dst_cid);
            return std::nullopt;
        }
        // Initial keys follow from the version and the client's destination id alone, so they can
        // be made before any state for the connection exists.
        auto keys = server_config_->crypto()->initial_keys(first.version(), dst_cid.bytes());
        if (!keys) {
            KLOG_DEBUG("ignoring initial packet version {:#x} unsupported by cryptographic layer", first.version());
            return std::nullopt;
        }
        // Runs while the packet is still header-protected, and must precede finish(), which
        // consumes `first`. A refusal is sent as a close under the Initial keys just made.
        if (const auto refusal = early_validate_first_packet(first)) {
            return datagram_event::Response{
                initial_close(first.version(), addresses, *keys, first.src_cid(), *refusal, buf)};
        }
        // The remote half is the receiving one; it takes the header protection off. A packet that
        // cannot be decoded is dropped without an answer.
        auto decoded = std::move(first).finish(keys->header.remote.get());
        if (!decoded) {
            KLOG_TRACE("unable to decode initial packet: {}", decoded.error());
            return std::nullopt;
        }
        return handle_first_packet(now, addresses, ecn, std::move(ppv2_header), std::move(*decoded),
                                   std::move(split->rest), std::move(*keys), buf);
    }
    if (first.has_long_header()) {
        KLOG_DEBUG("ignoring non-initial packet for unknown connection {}", dst_cid);
        return std::nullopt;
    }
    // An id that the generator does not accept as its own draws no reset.
    if (!cid_generator_->validate(dst_cid)) {
        KLOG_DEBUG("dropping packet with invalid CID");
        return std::nullopt;
    }
    if (dst_cid.empty()) {
        KLOG_TRACE("dropping unrecognized short packet without ID");
        return std::nullopt;
    }
    // What is left is a short packet with a plausible id but no connection, for instance one that
    // has already drained here. `len` is passed on so that the reset can be sized against what
    // triggered it.
    if (auto reset = stateless_reset(now, len, addresses, dst_cid, buf)) return datagram_event::Response{*reset};
    return std::nullopt;
}

// A read-only look at the datagram: nothing is consumed, and a bad PROXY header is not logged. An
// empty result does not mean the datagram is unwanted, as handle still tries the other routes.
std::optional<ConnectionHandle> Endpoint::short_header_connection(std::span<const std::uint8_t> datagram) const {
    // As `handle` reads it: a datagram whose PROXY v2 header is not valid goes on whole.
    if (server_config_ && server_config_->ppv2_enabled()) {
        if (const auto header = ppv2::get_ppv2_header_len(datagram)) {
            datagram = datagram.subspan(std::min(*header, datagram.size()));
        }
    }
    // The first routing rule of `handle` for the short form: the destination id, of the local
    // ids' length, right after the first byte.
    const std::size_t id_len = cid_generator_->cid_len();
    // The high bit marks a long header. With 8-byte ids a datagram needs at least 9 bytes; a first
    // byte of 0x40 goes on to the lookup and 0xc0 does not.
    if (id_len == 0 || datagram.size() < 1 + id_len || (datagram[0] & 0x80) != 0) return std::nullopt;
    const auto found = index_.connection_ids.find(ConnectionId(datagram.subspan(1, id_len)));
    if (found == index_.connection_ids.end()) return std::nullopt;
    return found->second;
}

Transmit Endpoint::version_negotiation(const packet::UnsupportedVersion& packet, const FourTuple& addresses,
                                       util::BytesMut& buf) {
    // Long form (added by the encoder), the fixed bit, six random bits; the ids swapped.
    const auto random = static_cast<std::uint8_t>((rng_.next_u32() | 0x40) & 0x7f);
    (void)packet::Header{packet::VersionNegotiateHeader{random, packet.destination, packet.source}}.encode(buf);
    // A reserved version that differs from the one offered, so that the client sees the list
    // is a real answer (RFC 9000 section 6.3).
    buf.put_u32(packet.version == 0x0a1a2a3a ? 0x0a1a2a4a : 0x0a1a2a3a);
    for (const std::uint32_t version : config_->supported_versions()) buf.put_u32(version);
    // The size is that of the whole buffer, so `buf` must be empty when the reply is begun.
    return Transmit{addresses.remote, std::nullopt, buf.size(), std::nullopt, addresses.local_ip};
}

// Drained ends the connection's entry, and an unknown handle is merely logged there. The other
// events require a live entry. A returned event is meant for the same connection.
std::optional<ConnectionEvent> Endpoint::handle_event(ConnectionHandle ch, EndpointEvent event) {
    namespace ev = connection::events::endpoint_event;
    if (std::holds_alternative<ev::Drained>(event.value)) {
        auto meta = connections_.remove(ch.value);
        if (!meta) {
            KLOG_ERROR({{"id", ch.value}}, "unknown connection drained");
            return std::nullopt;
        }
        // Only the routes that lead here: another connection may hold the same address.
        if (meta->side == Side::Server && !meta->init_cid.empty()) {
            erase_route(index_.connection_ids_initial, meta->init_cid, RouteDatagramTo{ch});
        }
        for (const auto& [sequence, cid] : meta->loc_cids) erase_route(index_.connection_ids, cid, ch);
        erase_route(index_.incoming_connection_remotes, meta->addresses, ch);
        erase_route(index_.outgoing_connection_remotes, meta->addresses.remote, ch);
        if (meta->reset_token)
            index_.connection_reset_tokens.remove(meta->reset_token->first, meta->reset_token->second, ch);
        return std::nullopt;
    }
    ConnectionMeta* meta = connections_.get(ch.value);
    if (meta == nullptr) KLOG_FATAL("an event for connection {} that the endpoint does not hold", ch.value);
    if (const auto* token = std::get_if<ev::ResetTokenChanged>(&event.value)) {
        // The old token goes first. If a connection reports the same pair again, its own entry is
        // then not taken for a duplicate.
        if (meta->reset_token)
            index_.connection_reset_tokens.remove(meta->reset_token->first, meta->reset_token->second, ch);
        meta->reset_token.emplace(token->remote, token->token);
        if (index_.connection_reset_tokens.insert(token->remote, token->token, ch)) KLOG_WARN("duplicate reset token");
        return std::nullopt;
    }
    if (const auto* need = std::get_if<ev::NeedCids>(&event.value)) {
        return send_new_identifiers(need->now, ch, need->count);
    }
    const auto& retired = std::get<ev::CidRetired>(event.value);
    const ConnectionId* cid = meta->loc_cids.find(retired.sequence);
    // A sequence number that is unknown or was retired before changes nothing and brings no
    // replacement.
    if (cid == nullptr) return std::nullopt;
    KLOG_TRACE("peer retired CID {}: {}", retired.sequence, *cid);
    // `cid` points into loc_cids, so the index entry must be erased before the id it refers to.
    index_.connection_ids.erase(*cid);
    meta->loc_cids.erase(retired.sequence);
    if (retired.issue_replacement) return send_new_identifiers(retired.now, ch, 1);
    return std::nullopt;
}

// Finding a free id and claiming it are one step: try_emplace fails on an id in use and the loop
// draws another. It ends only if a free id exists. With zero-length ids nothing is indexed.
ConnectionId Endpoint::allocate_local_cid(ConnectionHandle ch) {
    if (cid_generator_->cid_len() == 0) return ConnectionId{};
    while (true) {
        const ConnectionId cid = cid_generator_->generate_cid();
        if (index_.connection_ids.try_emplace(cid, ch).second) return cid;
    }
}

// True when less than a quarter of the possible ids is free. One-byte ids make a space of 256 and
// a threshold of 64: at 192 used, 64 are free and the answer is false; at 193 it is true. Ids
// longer than 4 bytes count as inexhaustible.
bool Endpoint::cid_space_exhausted() const noexcept {
    const std::size_t len = cid_generator_->cid_len();
    if (len == 0 || len > 4) return false;
    const std::uint64_t space = std::uint64_t{1} << (8 * len);
    const std::uint64_t used = index_.connection_ids.size();
    // The first test keeps the subtraction from wrapping around.
    return used >= space || space - used < (std::uint64_t{1} << (8 * len - 2));
}

}  // namespace hallet_proto::endpoint

auto fmt::formatter<hallet_proto::endpoint::FourTuple>::format(const hallet_proto::endpoint::FourTuple& t,
                                                               fmt::format_context& ctx) const -> decltype(ctx.out()) {
    auto out = fmt::format_to(ctx.out(), "FourTuple {{ remote: {}, local_ip: ", t.remote);
    if (!t.local_ip) return fmt::format_to(out, "None }}");
    // The IP as an address with port 0, without the port.
    const auto& ip = *t.local_ip;
    const hallet_proto::token::SocketAddress as_address{.family = ip.family, .ip = ip.ip};
    std::string text = fmt::format("{}", as_address);
    // Cutting at the last colon removes the port: "[::1]:0" becomes "[::1]", and for IPv6 the next
    // step strips the brackets to leave "::1".
    text.resize(text.rfind(':'));
    if (ip.family == hallet_proto::token::SocketAddress::Family::V6) text = text.substr(1, text.size() - 2);
    return fmt::format_to(out, "Some({}) }}", text);
}

// Prints the table sizes, not their entries, so the line stays short however many connections
// exist. For the reset tokens it is the number of remote addresses.
auto fmt::formatter<hallet_proto::endpoint::ConnectionIndex>::format(
    const hallet_proto::endpoint::ConnectionIndex& index, fmt::format_context& ctx) const -> decltype(ctx.out()) {
    return fmt::format_to(
        ctx.out(),
        "ConnectionIndex {{ connection_ids_initial: {}, connection_ids: {}, incoming_connection_remotes: "
        "{}, outgoing_connection_remotes: {}, connection_reset_tokens: {} }}",
        index.connection_ids_initial.size(), index.connection_ids.size(), index.incoming_connection_remotes.size(),
        index.outgoing_connection_remotes.size(), index.connection_reset_tokens.remotes());
}

// The generator appears as a fixed "..", which keeps its state out of the log.
auto fmt::formatter<hallet_proto::endpoint::Endpoint>::format(const hallet_proto::endpoint::Endpoint& endpoint,
                                                              fmt::format_context& ctx) const -> decltype(ctx.out()) {
    auto out = fmt::format_to(
        ctx.out(), "Endpoint {{ rng: .., index: {}, connections: {}, config: {:?}, server_config: ", endpoint.index(),
        endpoint.open_connections(), endpoint.config());
    out = endpoint.server_config() ? fmt::format_to(out, "Some({:?})", *endpoint.server_config())
                                   : fmt::format_to(out, "None");
    return fmt::format_to(out, ", incoming_buffers.len: {}, all_incoming_buffers_total_bytes: {} }}",
                          endpoint.pending_incoming(), endpoint.incoming_buffered_bytes());
}
