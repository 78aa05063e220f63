// Incoming connection attempts: the screening of a client's first Initial, the pending
// attempt, and its four ends (accept, refuse, retry, ignore).

#include <algorithm>

#include "common/logging/log.hpp"
#include "hallet_proto/endpoint/endpoint.hpp"
#include "hallet_proto/endpoint/log_target.hpp"

namespace hallet_proto::endpoint {

namespace {

// The smallest destination id a client may choose for its first Initial (RFC 9000 section 7.2).
constexpr std::size_t kMinInitialDstCidLen = 8;
// The two reserved bits of a long header's first byte, once header protection is off.
constexpr std::uint8_t kLongReservedBits = 0x0c;
// Every Initial close fits the smallest datagram a path must carry.
constexpr std::size_t kInitialCloseBudget = 1200;

transport_error::Error refused() { return transport_error::Error(transport_error::Code::CONNECTION_REFUSED, ""); }

}  // namespace

std::optional<transport_error::Error> Endpoint::early_validate_first_packet(
    const packet::PartialDecode& initial) const {
    if (cid_space_exhausted() || incoming_buffers_.len() >= server_config_->max_incoming()) return refused();
    const std::size_t dst_len = initial.dst_cid().size();
    // An id shorter than 8 bytes is ours only when it came back from a Retry, which gave the
    // client one of our own ids.
    if (dst_len < kMinInitialDstCidLen && (initial.token().empty() || dst_len != cid_generator_->cid_len())) {
        KLOG_DEBUG("rejecting connection due to invalid DCID length {}", dst_len);
        return transport_error::Error(transport_error::Code::PROTOCOL_VIOLATION, "invalid destination CID length");
    }
    return std::nullopt;
}

std::optional<DatagramEvent> Endpoint::handle_first_packet(util::Instant now, const FourTuple& addresses,
                                                           std::optional<EcnCodepoint> ecn,
                                                           std::optional<util::Bytes> ppv2_header,
                                                           packet::Packet packet, std::optional<util::BytesMut> rest,
                                                           crypto::Keys keys, util::BytesMut& buf) {
    if ((packet.header_data[0] & kLongReservedBits) != 0) {
        KLOG_DEBUG("dropping connection attempt with invalid reserved bits");
        return std::nullopt;
    }
    auto& header = std::get<packet::InitialHeader>(packet.header.value);

    std::optional<ConnectionId> retry_src_cid;
    ConnectionId orig_dst_cid = header.dst_cid;
    if (!header.token.empty()) {
        const auto token = token::RetryToken::from_bytes(*server_config_->token_key(), addresses.remote, header.dst_cid,
                                                         header.token.span());
        // A token we cannot open may be another server's or a NEW_TOKEN one: as if none.
        if (token || token.error() == token::RetryTokenError::AddressMismatch) {
            const auto lifetime = std::chrono::seconds(server_config_->retry_token_lifetime().as_secs());
            if (!token || token->issued + lifetime <= wall_now()) {
                KLOG_DEBUG("rejecting invalid stateless retry token");
                return datagram_event::Response{
                    initial_close(header.version, addresses, keys, header.src_cid,
                                  transport_error::Error(transport_error::Code::INVALID_TOKEN, ""), buf)};
            }
            retry_src_cid = header.dst_cid;
            orig_dst_cid = token->orig_dst_cid;
        }
    }

    const IncomingIdx idx{incoming_buffers_.insert(IncomingBuffer{})};
    if (!header.dst_cid.empty()) index_.connection_ids_initial.insert_or_assign(header.dst_cid, idx);

    Incoming incoming;
    incoming.received_at_ = now;
    incoming.addresses_ = addresses;
    incoming.ecn_ = ecn;
    incoming.packet_ = packet::InitialPacket{std::move(header), std::move(packet.header_data),
                                             std::move(packet.payload), std::move(ppv2_header)};
    incoming.rest_ = std::move(rest);
    incoming.crypto_ = std::move(keys);
    incoming.retry_src_cid_ = std::move(retry_src_cid);
    incoming.orig_dst_cid_ = orig_dst_cid;
    incoming.incoming_idx_ = idx;
    return datagram_event::NewIncoming{std::move(incoming)};
}

// g++ 12 at -O2 warns that the refusals' connection errors "may be used uninitialized" where
// they are moved into the result: it follows the move of the error's variant into the
// members of the alternatives the error does not hold, which the move never reads.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
std::expected<std::pair<ConnectionHandle, std::unique_ptr<Connection>>, AcceptFailure> Endpoint::accept(
    Incoming incoming, [[maybe_unused]] util::Instant now, util::BytesMut& buf,
    std::shared_ptr<const config::ServerConfig> override) {
    incoming.warner_.dismiss();
    auto buffered = incoming_buffers_.remove(incoming.incoming_idx_.value);
    if (buffered) all_incoming_buffers_total_bytes_ -= buffered->total_bytes;
    const auto& header = incoming.packet_.header;
    const std::uint64_t number = header.number.expand(0);
    auto forget_initial_route = [&] {
        if (!header.dst_cid.empty()) index_.connection_ids_initial.erase(header.dst_cid);
    };

    if (cid_space_exhausted()) {
        KLOG_DEBUG("refusing connection");
        forget_initial_route();
        return std::unexpected(AcceptFailure{
            ConnectionError{connection::events::error::CidsExhausted{}},
            initial_close(header.version, incoming.addresses_, incoming.crypto_, header.src_cid, refused(), buf)});
    }
    std::shared_ptr<const config::ServerConfig> server_config = override ? std::move(override) : server_config_;
    if (!server_config) KLOG_FATAL("accepting a connection on an endpoint without server configuration");

    if (!incoming.crypto_.packet.remote->decrypt(number, incoming.packet_.header_data.span(),
                                                 incoming.packet_.payload)) {
        KLOG_DEBUG({{"packet_number", number}}, "failed to authenticate initial packet");
        forget_initial_route();
        AcceptFailure failure{connection::events::transport(transport_error::Error(
                                  transport_error::Code::PROTOCOL_VIOLATION, "authentication failed")),
                              std::nullopt};
        return std::unexpected(std::move(failure));
    }

    const ConnectionHandle ch{connections_.next_slot()};
    const ConnectionId loc_cid = allocate_local_cid(ch);
    auto params = local_parameters(*server_config->transport(), loc_cid);
    params.original_destination_connection_id = incoming.orig_dst_cid_;
    params.retry_source_connection_id = incoming.retry_src_cid_;
    params.stateless_reset_token = reset_token_bytes(loc_cid);
    params.disable_active_migration = !server_config->migration();
    std::optional<ConnectionId> pref_addr_cid;
    if (server_config->preferred_address_v4() || server_config->preferred_address_v6()) {
        pref_addr_cid = allocate_local_cid(ch);
        params.preferred_address = transport_parameters::PreferredAddress{
            server_config->preferred_address_v4(), server_config->preferred_address_v6(), *pref_addr_cid,
            reset_token_bytes(*pref_addr_cid)};
    }
    auto tls = server_config->crypto()->start_session(header.version, params);

    auto connection = add_connection(AddConnection{
        .handle = ch,
        .version = header.version,
        .init_cid = header.dst_cid,
        .loc_cid = loc_cid,
        .rem_cid = header.src_cid,
        .addresses = incoming.addresses_,
        .now = incoming.received_at_,
        .tls = std::move(tls),
        .transport = server_config->transport(),
        .server_config = server_config,
        .pref_addr_cid = pref_addr_cid,
        .path_validated = incoming.retry_src_cid_.has_value(),
    });
    if (!header.dst_cid.empty()) index_.connection_ids_initial.insert_or_assign(header.dst_cid, ch);

    const ConnectionId icid = header.dst_cid;
    const std::uint32_t version = header.version;
    const ConnectionId rem_cid = header.src_cid;
    auto handled = connection->handle_first_packet(incoming.received_at_, incoming.addresses_.remote, incoming.ecn_,
                                                   number, std::move(incoming.packet_), std::move(incoming.rest_));
    if (!handled) {
        const ConnectionError& e = handled.error();
        KLOG_DEBUG("handshake failed: {}", e);
        (void)handle_event(ch, EndpointEvent{connection::events::endpoint_event::Drained{}});
        std::optional<Transmit> response;
        if (const auto* transport = e.get<connection::events::error::TransportError>()) {
            response = initial_close(version, incoming.addresses_, incoming.crypto_, rem_cid, transport->error, buf);
        }
        return std::unexpected(AcceptFailure{e, std::move(response)});
    }
    KLOG_TRACE({{"id", ch.value}, {"icid", fmt::format("{}", icid)}}, "new connection");
    if (buffered) {
        for (auto& datagram : buffered->datagrams) connection->handle_event(ConnectionEvent{std::move(datagram)});
    }
    return std::pair{ch, std::move(connection)};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

Transmit Endpoint::refuse(Incoming incoming, util::BytesMut& buf) {
    incoming.warner_.dismiss();
    clean_up_incoming(incoming);
    const auto& header = incoming.packet_.header;
    return initial_close(header.version, incoming.addresses_, incoming.crypto_, header.src_cid, refused(), buf);
}

std::expected<Transmit, Incoming> Endpoint::retry(Incoming incoming, util::BytesMut& buf) {
    if (incoming.retry_src_cid_) return std::unexpected(std::move(incoming));
    if (!server_config_) KLOG_FATAL("a Retry from an endpoint without server configuration");
    incoming.warner_.dismiss();
    clean_up_incoming(incoming);
    const auto& header = incoming.packet_.header;
    // Never one of our routed ids: the client's next Initial to it is a new attempt. Fresh
    // random bytes each time, since the token is sealed under a key derived from it.
    const ConnectionId retry_cid = token::new_retry_source_cid();
    const token::RetryToken retry_token{header.dst_cid, wall_now()};
    (void)packet::Header{packet::RetryHeader{header.src_cid, retry_cid, header.version}}.encode(buf);
    buf.put(retry_token.encode(*server_config_->token_key(), incoming.addresses_.remote, retry_cid).span());
    const auto tag = server_config_->crypto()->retry_tag(header.version, header.dst_cid.bytes(), buf.span());
    buf.put(tag);
    return Transmit{incoming.addresses_.remote, std::nullopt, buf.size(), std::nullopt, incoming.addresses_.local_ip};
}

void Endpoint::ignore(Incoming incoming) {
    incoming.warner_.dismiss();
    clean_up_incoming(incoming);
}

void Endpoint::clean_up_incoming(const Incoming& incoming) {
    const ConnectionId& dst_cid = incoming.packet_.header.dst_cid;
    if (!dst_cid.empty()) index_.connection_ids_initial.erase(dst_cid);
    if (auto buffered = incoming_buffers_.remove(incoming.incoming_idx_.value)) {
        all_incoming_buffers_total_bytes_ -= buffered->total_bytes;
    }
}

std::unique_ptr<Connection> Endpoint::add_connection(AddConnection args) {
    connection::ConnectionParams params;
    rng_.fill(params.rng_seed);
    params.endpoint_config = config_;
    params.server_config = args.server_config;
    params.transport = std::move(args.transport);
    params.init_cid = args.init_cid;
    params.loc_cid = args.loc_cid;
    params.rem_cid = args.rem_cid;
    params.pref_addr_cid = args.pref_addr_cid;
    params.remote = args.addresses.remote;
    params.local_ip = args.addresses.local_ip;
    params.tls = std::move(args.tls);
    params.cid_gen = cid_generator_.get();
    params.now = args.now;
    params.version = args.version;
    params.allow_mtud = mtu_discovery_allowed_;
    params.path_validated = args.path_validated;
    auto connection = std::make_unique<Connection>(std::move(params));

    ConnectionMeta meta;
    meta.init_cid = args.init_cid;
    meta.loc_cids.try_emplace(0, args.loc_cid);
    if (args.pref_addr_cid) meta.loc_cids.try_emplace(1, *args.pref_addr_cid);
    meta.cids_issued = meta.loc_cids.size();
    meta.addresses = args.addresses;
    meta.side = args.server_config ? Side::Server : Side::Client;
    const std::size_t slot = connections_.insert(std::move(meta));
    if (slot != args.handle.value) KLOG_FATAL("connection slot {} taken instead of {}", slot, args.handle.value);

    // A non-empty id was routed when it was allocated.
    if (args.loc_cid.empty()) {
        if (args.server_config) {
            index_.incoming_connection_remotes.insert_or_assign(args.addresses, args.handle);
        } else {
            index_.outgoing_connection_remotes.insert_or_assign(args.addresses.remote, args.handle);
        }
    }
    return connection;
}

Transmit Endpoint::initial_close(std::uint32_t version, const FourTuple& addresses, const crypto::Keys& keys,
                                 const ConnectionId& remote_cid, const transport_error::Error& error,
                                 util::BytesMut& buf) {
    const ConnectionId local_cid = cid_generator_->generate_cid();
    const std::size_t start = buf.size();
    const packet::PartialEncode partial = packet::Header{
        packet::InitialHeader{
            .dst_cid = remote_cid,
            .src_cid = local_cid,
            .token = {},
            .number = packet::PacketNumber(1, 0),
            .version = version,
        }}.encode(buf);
    const std::size_t tag_len = keys.packet.local->tag_len();
    const std::size_t used = buf.size() - start;
    const std::size_t budget = kInitialCloseBudget - used - tag_len;
    connection::events::close_frame(error).encode(buf, budget);
    // Header protection samples 16 bytes from 4 past the packet number's start; a close with
    // a short reason is padded up to that.
    const std::size_t min_payload = 4 - partial.pn->width;
    if (buf.size() - start - used + tag_len < min_payload + keys.header.local->sample_size()) {
        buf.put_zeros(min_payload + keys.header.local->sample_size() - tag_len - (buf.size() - start - used));
    }
    buf.put_zeros(tag_len);
    partial.finish(buf, keys.header.local.get(), keys.packet.local.get(), 0);
    return Transmit{addresses.remote, std::nullopt, buf.size() - start, std::nullopt, addresses.local_ip};
}

}  // namespace hallet_proto::endpoint

auto fmt::formatter<hallet_proto::endpoint::Incoming>::format(const hallet_proto::endpoint::Incoming& incoming,
                                                              fmt::format_context& ctx) const -> decltype(ctx.out()) {
    auto out = fmt::format_to(ctx.out(), "Incoming {{ addresses: {}, ecn: ", incoming.addresses());
    out = incoming.ecn() ? fmt::format_to(out, "Some({})", *incoming.ecn()) : fmt::format_to(out, "None");
    out = fmt::format_to(out, ", retry_src_cid: ");
    out = incoming.retry_src_cid() ? fmt::format_to(out, "Some({})", *incoming.retry_src_cid())
                                   : fmt::format_to(out, "None");
    return fmt::format_to(out, ", orig_dst_cid: {}, incoming_idx: {}, .. }}", incoming.orig_dst_cid(),
                          incoming.incoming_idx().value);
}
