// Outgoing connections, stateless resets and new local connection ids.

#include <algorithm>

#include "common/logging/log.hpp"
#include "hallet_proto/endpoint/endpoint.hpp"
#include "hallet_proto/endpoint/log_target.hpp"

namespace hallet_proto::endpoint {

namespace {

// A reset must look like a short-header packet: at least 5 bytes before the token
// (RFC 9000 section 10.3), and 25 (5 + the longest id) to pass for one with any id.
constexpr std::size_t kMinResetPadding = 5;
constexpr std::size_t kResetPaddingForAnyCid = kMinResetPadding + ConnectionId::kMaxSize;
constexpr std::size_t kResetTokenSize = token::ResetToken::kSize;

// Ids a peer may hold for us at once; 2 when our ids are empty and only one is ever used.
constexpr std::uint64_t kActiveConnectionIdLimit = 5;
constexpr std::uint64_t kActiveConnectionIdLimitEmptyCid = 2;
// The least ACK delay we accept from an ACK-frequency request, in microseconds.
constexpr std::uint64_t kMinAckDelayMicros = 1'000;

bool is_unspecified(const SocketAddress& address) {
    const auto ip = address.ip_bytes();
    return std::all_of(ip.begin(), ip.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

transport_parameters::TransportParameters Endpoint::local_parameters(const config::TransportConfig& transport,
                                                                     const ConnectionId& loc_cid) const {
    auto params = config::advertised_parameters(transport, *config_);
    params.active_connection_id_limit = VarInt(cid_generator_->cid_len() == 0 ? kActiveConnectionIdLimitEmptyCid
                                                                              : kActiveConnectionIdLimit);
    params.min_ack_delay = VarInt(kMinAckDelayMicros);
    params.initial_source_connection_id = loc_cid;
    return params;
}

frame::ResetTokenBytes Endpoint::reset_token_bytes(const ConnectionId& cid) const {
    const token::ResetToken token(*config_->reset_key(), cid);
    frame::ResetTokenBytes bytes{};
    std::copy(token.bytes().begin(), token.bytes().end(), bytes.begin());
    return bytes;
}

std::expected<std::pair<ConnectionHandle, std::unique_ptr<Connection>>, ConnectError> Endpoint::connect(
    util::Instant now, const config::ClientConfig& config, const SocketAddress& remote, std::string_view server_name) {
    if (cid_space_exhausted()) return std::unexpected(ConnectError{connect_error::CidsExhausted{}});
    if (remote.port == 0 || is_unspecified(remote)) {
        return std::unexpected(ConnectError{connect_error::InvalidRemoteAddress{remote}});
    }
    const auto& versions = config_->supported_versions();
    if (std::find(versions.begin(), versions.end(), config.quic_version()) == versions.end()) {
        return std::unexpected(ConnectError{connect_error::UnsupportedVersion{}});
    }
    const ConnectionId initial_dcid = config.first_dcid_generator()();
    KLOG_TRACE({{"initial_dcid", fmt::format("{}", initial_dcid)}}, "connecting");

    const ConnectionHandle ch{connections_.next_slot()};
    const ConnectionId loc_cid = allocate_local_cid(ch);
    const auto params = local_parameters(*config.transport(), loc_cid);
    auto tls = config.crypto()->start_session(config.quic_version(), server_name, params);
    if (!tls) {
        // Nothing holds the id yet: take its route back.
        if (!loc_cid.empty()) index_.connection_ids.erase(loc_cid);
        if (const auto* name = std::get_if<crypto::InvalidServerName>(&tls.error())) {
            return std::unexpected(ConnectError{connect_error::InvalidServerName{name->name}});
        }
        return std::unexpected(ConnectError{connect_error::UnsupportedVersion{}});
    }
    auto connection = add_connection(AddConnection{
        .handle = ch,
        .version = config.quic_version(),
        .init_cid = initial_dcid,
        .loc_cid = loc_cid,
        .rem_cid = initial_dcid,
        .addresses = FourTuple{remote, std::nullopt},
        .now = now,
        .tls = std::move(*tls),
        .transport = config.transport(),
        .server_config = nullptr,
        .pref_addr_cid = std::nullopt,
        // The client chose where it sends: only a server's sending is limited before validation.
        .path_validated = true,
    });
    return std::pair{ch, std::move(connection)};
}

std::optional<Transmit> Endpoint::stateless_reset(util::Instant now, std::size_t len, const FourTuple& addresses,
                                                  const ConnectionId& dst_cid, util::BytesMut& buf) {
    if (last_reset_at_ && now < *last_reset_at_ + config_->min_stateless_reset_interval()) {
        KLOG_DEBUG("ignoring unexpected packet within minimum stateless reset interval");
        return std::nullopt;
    }
    // Always at least one byte shorter than what caused it, so that two endpoints that both
    // lost their state cannot keep answering each other's resets.
    if (len <= kResetTokenSize + kMinResetPadding) {
        KLOG_DEBUG("ignoring unexpected {} byte packet: not larger than minimum stateless reset size", len);
        return std::nullopt;
    }
    KLOG_DEBUG("sending stateless reset for {} to {}", dst_cid, addresses.remote);
    last_reset_at_ = now;

    const std::size_t max_padding = len - kResetTokenSize - 1;
    const std::size_t padding = max_padding <= kResetPaddingForAnyCid
                                    ? max_padding
                                    : kResetPaddingForAnyCid + static_cast<std::size_t>(rng_.below(
                                                                   max_padding - kResetPaddingForAnyCid + 1));
    const std::size_t start = buf.size();
    buf.resize(start + padding);
    rng_.fill(std::span(buf.data() + start, padding));
    // A short header: fixed bit set, six random bits.
    buf[start] = static_cast<std::uint8_t>(0x40 | (buf[start] >> 2));
    const token::ResetToken token(*config_->reset_key(), dst_cid);
    buf.put(token.bytes());
    return Transmit{addresses.remote, std::nullopt, buf.size() - start, std::nullopt, addresses.local_ip};
}

ConnectionEvent Endpoint::send_new_identifiers(util::Instant now, ConnectionHandle ch, std::uint64_t n) {
    ConnectionMeta* meta = connections_.get(ch.value);
    if (meta == nullptr) KLOG_FATAL("new ids for connection {} that the endpoint does not hold", ch.value);
    connection::events::NewCidsEvent event{{}, now};
    event.ids.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, 64)));
    for (std::uint64_t i = 0; i < n; ++i) {
        const ConnectionId cid = allocate_local_cid(ch);
        const std::uint64_t sequence = meta->cids_issued++;
        meta->loc_cids.try_emplace(sequence, cid);
        event.ids.push_back(IssuedConnectionId{sequence, cid, reset_token_bytes(cid)});
    }
    return ConnectionEvent{std::move(event)};
}

}  // namespace hallet_proto::endpoint

auto fmt::formatter<hallet_proto::endpoint::ConnectError>::format(const hallet_proto::endpoint::ConnectError& e,
                                                                  fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
    namespace ce = hallet_proto::endpoint::connect_error;
    auto out = ctx.out();
    const bool dbg = debug;
    return std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, ce::EndpointStopping>) {
                return fmt::format_to(out, "{}", dbg ? "EndpointStopping" : "endpoint stopping");
            } else if constexpr (std::is_same_v<T, ce::CidsExhausted>) {
                return fmt::format_to(out, "{}", dbg ? "CidsExhausted" : "CIDs exhausted");
            } else if constexpr (std::is_same_v<T, ce::InvalidServerName>) {
                if (dbg) return fmt::format_to(out, "InvalidServerName(\"{}\")", v.name);
                return fmt::format_to(out, "invalid server name: {}", v.name);
            } else if constexpr (std::is_same_v<T, ce::InvalidRemoteAddress>) {
                if (dbg) return fmt::format_to(out, "InvalidRemoteAddress({})", v.address);
                return fmt::format_to(out, "invalid remote address: {}", v.address);
            } else if constexpr (std::is_same_v<T, ce::NoDefaultClientConfig>) {
                return fmt::format_to(out, "{}", dbg ? "NoDefaultClientConfig" : "no default client config");
            } else {
                return fmt::format_to(out, "{}", dbg ? "UnsupportedVersion" : "unsupported QUIC version");
            }
        },
        e.value);
}
