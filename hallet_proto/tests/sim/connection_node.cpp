/*
 * Drives one connection inside the simulator, doing itself the work that an endpoint and an
 * application would do around it. A client builds its connection in the constructor; a server
 * builds it in `accept`, from an Initial it managed to decrypt. Once a datagram, timeout, transmit
 * or close has reached the connection, `drain` runs: it records the events, issues the connection
 * ids asked for and ends in `serve`, which reads and writes the streams. Streams with something to
 * do wait in `due_` for that pass. Packets queue in `outgoing_`, whether the connection or the
 * node itself made them, and `poll_transmit` hands them out one at a time.
 */
#include "connection_node.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "hallet_proto/cid_queue.hpp"
#include "hallet_proto/packet.hpp"
#include "hallet_proto/token.hpp"
#include "hallet_proto_tls/crypto/primitives.hpp"
#include "hallet_proto_tls/crypto/tls/quic_client_config.hpp"
#include "hallet_proto_tls/crypto/tls/quic_server_config.hpp"
#include "support/sha256.hpp"

namespace hallet_proto::sim {

namespace {

using hallet_proto_tls::crypto::primitives::HkdfTokenKey;
using hallet_proto_tls::crypto::primitives::HmacSha256Key;
using hallet_proto_tls::crypto::tls::QuicClientConfig;
using hallet_proto_tls::crypto::tls::QuicServerConfig;

// At most this many equal datagrams come out of one `poll_transmit` call.
constexpr std::size_t kBatch = 10;
// Both the length of the ids this node generates and the length assumed when it parses a packet. A
// short header does not carry the length of its destination id, so the two must stay equal or
// 1-RTT packets would be split in the wrong place.
constexpr std::size_t kCidLen = 8;

// Used when the settings bring no transport of their own. The receive buffer of 1,048,576 bytes
// also has an effect on the wire: `local_parameters` announces datagram support when a buffer size
// is set.
std::shared_ptr<const config::TransportConfig> default_transport() {
    auto transport = std::make_shared<config::TransportConfig>();
    transport->datagram_receive_buffer_size(std::size_t{1} << 20);
    return transport;
}

// The pattern `send_pattern` writes: byte i of a stream.
std::uint8_t pattern_byte(std::uint64_t offset) noexcept {
    // Depends on the offset alone, so the bytes and their hash come out the same however the
    // stream is cut into chunks. The product repeats every 256 bytes; the shifted part changes
    // every 2,048, so that a misplaced block shows. Offset 1 gives 131, while offset 2,049 gives
    // 131 ^ 1 = 130.
    return static_cast<std::uint8_t>((offset * 131) ^ (offset >> 11));
}

// Limits one read from a stream and one round of pattern generation. A 1 MiB `send_pattern` is
// therefore made in 16 pieces as the connection takes them, not held in memory at once.
constexpr std::size_t kAppChunk = 64 * 1024;

// Adds the allocations made while it lives to `into`, when there is a counter to read.
class AllocationTally {
public:
    // A null `now` means there is no counter: the start stays 0 and the destructor adds nothing.
    // `into` is kept by reference, so the total must outlive the tally.
    AllocationTally(std::uint64_t (*now)(), std::uint64_t& into) noexcept
        : now_(now), into_(into), start_(now ? now() : 0) {}
    // A copy would add the same span of allocations to the total a second time.
    AllocationTally(const AllocationTally&) = delete;
    AllocationTally& operator=(const AllocationTally&) = delete;
    ~AllocationTally() {
        if (now_ != nullptr) into_ += now_() - start_;
    }

private:
    std::uint64_t (*now_)();
    std::uint64_t& into_;
    std::uint64_t start_;
};

// A client session whose ClientHello carries its transport parameters under an extension
// type nobody knows (a reserved GREASE value of the same length), as a client that sends no
// parameters would look to the server.
class HiddenParametersSession final : public crypto::Session {
public:
    // Owns the wrapped session. Calls pass straight through except `write_handshake`, which edits
    // the bytes after the inner session has produced them; the inner session is not told of the
    // change.
    explicit HiddenParametersSession(std::unique_ptr<crypto::Session> inner) : inner_(std::move(inner)) {}

    [[nodiscard]] crypto::Keys initial_keys(std::span<const std::uint8_t> dst_cid, Side side) const override {
        return inner_->initial_keys(dst_cid, side);
    }
    [[nodiscard]] std::optional<std::any> handshake_data() const override { return inner_->handshake_data(); }
    [[nodiscard]] std::optional<std::any> peer_identity() const override { return inner_->peer_identity(); }
    [[nodiscard]] std::optional<crypto::EarlyKeys> early_crypto() const override { return inner_->early_crypto(); }
    [[nodiscard]] std::optional<bool> early_data_accepted() const override { return inner_->early_data_accepted(); }
    [[nodiscard]] bool is_handshaking() const override { return inner_->is_handshaking(); }
    [[nodiscard]] bool leaves_key_updates_to_peer() const override { return inner_->leaves_key_updates_to_peer(); }
    [[nodiscard]] std::expected<bool, transport_error::Error> read_handshake(
        std::span<const std::uint8_t> data) override {
        return inner_->read_handshake(data);
    }
    [[nodiscard]] std::expected<std::optional<transport_parameters::TransportParameters>, transport_error::Error>
    transport_parameters() const override {
        return inner_->transport_parameters();
    }
    [[nodiscard]] std::optional<crypto::Keys> write_handshake(util::BytesMut& out) override {
        // `out` may already hold bytes from before this call. Remembering where the new ones start
        // lets the parser see a handshake message from its first byte.
        const std::size_t start = out.size();
        std::optional<crypto::Keys> keys = inner_->write_handshake(out);
        // Tried again on later calls until one rename succeeds, then never again, so later
        // handshake messages go out as written.
        if (!renamed_) renamed_ = rename_extension(std::span(out.data() + start, out.size() - start));
        return keys;
    }
    [[nodiscard]] std::optional<crypto::KeyPair<std::unique_ptr<crypto::PacketKey>>> next_1rtt_keys() override {
        return inner_->next_1rtt_keys();
    }
    [[nodiscard]] bool is_valid_retry(std::span<const std::uint8_t> original_dst_cid,
                                      std::span<const std::uint8_t> header,
                                      std::span<const std::uint8_t> payload) const override {
        return inner_->is_valid_retry(original_dst_cid, header, payload);
    }
    [[nodiscard]] std::expected<void, crypto::ExportKeyingMaterialError> export_keying_material(
        std::span<std::uint8_t> output, std::span<const std::uint8_t> label,
        std::span<const std::uint8_t> context) const override {
        return inner_->export_keying_material(output, label, context);
    }

private:
    // Walks a ClientHello to its extensions; true once the parameters' type was replaced.
    static bool rename_extension(std::span<std::uint8_t> hello) {
        // The offset, 38, is that of the session id's length byte. From there each field is
        // skipped by its own length prefix, after a check that the prefix lies inside the buffer.
        // With an empty session id, three cipher suites (6 bytes) and one compression method, `at`
        // goes 38, 39, 47, 49, and the first extension starts at 51.
        std::size_t at = 4 + 2 + 32;  // handshake header, legacy version, random
        const auto u16 = [&](std::size_t i) { return static_cast<std::size_t>(hello[i] << 8 | hello[i + 1]); };
        // The size test comes first, so an empty or short buffer returns before `hello[0]` is
        // read. Type 1 is a ClientHello; other messages are left alone.
        if (hello.size() < at + 1 || hello[0] != 1) return false;
        at += 1 + std::size_t{hello[at]};  // legacy session id
        if (hello.size() < at + 2) return false;
        at += 2 + u16(at);  // cipher suites
        if (hello.size() < at + 1) return false;
        at += 1 + std::size_t{hello[at]};  // legacy compression methods
        if (hello.size() < at + 2) return false;
        // The announced length of the extensions is cut to what the buffer holds, so the walk
        // cannot run past its end. The loop also asks for four bytes at `at`, the type and length
        // it is about to read.
        const std::size_t end = std::min(hello.size(), at + 2 + u16(at));
        for (at += 2; at + 4 <= end; at += 4 + u16(at + 2)) {
            const std::size_t type = u16(at);
            if (type == 0x39 || type == 0xffa5) {
                // Two bytes replace two bytes, and the extension's length and body stay as they
                // are. The lengths that enclose it, up to the handshake header's, therefore remain
                // right.
                hello[at] = 0x1a;
                hello[at + 1] = 0x1a;
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<crypto::Session> inner_;
    bool renamed_ = false;
};

}  // namespace

std::unique_ptr<crypto::Session> hide_transport_parameters(std::unique_ptr<crypto::Session> session) {
    return std::make_unique<HiddenParametersSession>(std::move(session));
}

// The application's side of a stream, kept apart from the connection's own state. It outlives
// `forget`, so the figures of a stream can still be read once the connection is gone.
struct ConnectionNode::AppStream {
    // The counts and outcomes live here as they happen, but the two digests in it stay unset:
    // `stream` fills them in on the copy it returns.
    StreamRecord view;
    kestrune::testing::Sha256 received_hash;
    kestrune::testing::Sha256 sent_hash;
    std::vector<std::uint8_t> unsent;  // queued bytes; those before `unsent_at` are written
    std::size_t unsent_at = 0;
    // Counted when queued and turned into bytes when `write_stream` has room, so a large transfer
    // costs no memory up front.
    std::uint64_t generate = 0;  // pattern bytes still to make
    std::uint64_t pattern_offset = 0;
    // The request for a FIN and its acceptance by the connection are separate, because the FIN has
    // to wait until the bytes before it are written and `finish` itself may fail.
    bool fin_queued = false;
    bool fin_done = false;
    // Whether the stream may have something to read or room to write: the connection's events
    // say so, so that a pass over the streams touches only those (with many streams open, a
    // pass that tried them all would cost more than the transfer).
    bool readable = true;
    // Both flags start true so that a new stream gets one attempt without waiting for an event;
    // that attempt clears them if there is nothing to do.
    bool writable = true;
    // True exactly while the id waits in `due_`. It keeps `wake` from listing a stream twice.
    bool due = false;  // on the node's list of streams to serve
};

// Builds what this side announces to its peer. The limits come from the same transport and
// endpoint configuration the connection is given, so what is promised and what is enforced have
// one source.
transport_parameters::TransportParameters local_parameters(const config::TransportConfig& transport,
                                                           const config::EndpointConfig& endpoint, Side side,
                                                           const shared::ConnectionId& initial_source,
                                                           std::optional<shared::ConnectionId> original_destination,
                                                           std::optional<frame::ResetTokenBytes> reset_token,
                                                           std::optional<shared::ConnectionId> retry_source,
                                                           std::optional<std::uint64_t> active_connection_id_limit) {
    transport_parameters::TransportParameters p;
    // Zero is how QUIC says that there is no idle timeout.
    p.max_idle_timeout = transport.max_idle_timeout().value_or(VarInt{0});
    p.max_udp_payload_size = endpoint.max_udp_payload_size();
    p.initial_max_data = transport.receive_window();
    p.initial_max_stream_data_bidi_local = transport.stream_receive_window();
    p.initial_max_stream_data_bidi_remote = transport.stream_receive_window();
    p.initial_max_stream_data_uni = transport.stream_receive_window();
    p.initial_max_streams_bidi = transport.max_concurrent_bidi_streams();
    p.initial_max_streams_uni = transport.max_concurrent_uni_streams();
    // What the peer-id queue holds: announcing more lets the peer send ids we must refuse.
    p.active_connection_id_limit = VarInt::from_u64_checked(active_connection_id_limit.value_or(cid_queue::kLen));
    // Leaving the parameter out tells the peer that datagrams are not accepted, so it is set only
    // when there is a buffer to receive them.
    if (transport.datagram_receive_buffer_size()) p.max_datagram_frame_size = VarInt{65535};
    p.initial_source_connection_id = initial_source;
    // QUIC forbids a client to send these three. `retry_source` is present only after a Retry, and
    // the client checks that it matches.
    if (side == Side::Server) {
        p.original_destination_connection_id = std::move(original_destination);
        p.stateless_reset_token = reset_token;
        p.retry_source_connection_id = std::move(retry_source);
    }
    p.grease_quic_bit = endpoint.grease_quic_bit();
    return p;
}

ConnectionNode::ConnectionNode(ConnectionNodeSettings settings, const Address& local, const Address& remote,
                               Instant now)
    : settings_(std::move(settings)),
      local_(local),
      remote_(remote),
      endpoint_([&] {
          // The reset key is random and does not follow the seed, and the same holds for the token
          // key and the id generator below. The seed reaches `rng_` and the connection's own
          // generator, under two different labels so that their sequences differ.
          auto endpoint = std::make_shared<config::EndpointConfig>(HmacSha256Key::random());
          if (!settings_.versions.empty()) endpoint->supported_versions(settings_.versions);
          return endpoint;
      }()),
      transport_(settings_.transport ? settings_.transport : default_transport()),
      cid_generator_(std::make_unique<cid_generator::RandomConnectionIdGenerator>(kCidLen)),
      rng_(derive_seed(settings_.seed, 0xc0)) {
    // A server stops after its configuration: it has no connection until `accept` makes one.
    // Crypto supplied by the settings is used as it is, and the certificate, cipher and ALPN
    // settings count only when there is none.
    if (settings_.server) {
        server_crypto_ = settings_.server_crypto;
        if (!server_crypto_) {
            kestrune::common::tls::QuicTlsServerSettings tls;
            tls.certificate_chain_der = settings_.certificate_chain_der;
            tls.private_key_pkcs8_der = kestrune::common::tls::WipedBytes(settings_.private_key_pkcs8_der);
            tls.cipher_suites = settings_.cipher_suites;
            tls.key_exchange_groups = settings_.key_exchange_groups;
            // QUIC runs on TLS 1.3 or later, and this is the code of TLS 1.3.
            tls.tls_versions = {0x0304};
            tls.alpn_protocols = settings_.alpn;
            tls.max_early_data = settings_.max_early_data;
            auto crypto = QuicServerConfig::try_from(tls);
            // A server that cannot even be configured is a broken test set-up, not a finding.
            if (!crypto) std::abort();
            server_crypto_ = *crypto;
        }
        auto server = std::make_shared<config::ServerConfig>(server_crypto_, HkdfTokenKey::random());
        server->transport(transport_);
        server_config_ = std::move(server);
        return;
    }
    client_crypto_ = settings_.client_crypto;
    if (!client_crypto_) {
        kestrune::common::tls::QuicTlsClientSettings tls;
        tls.cipher_suites = settings_.cipher_suites;
        tls.key_exchange_groups = settings_.key_exchange_groups;
        tls.tls_versions = {0x0304};
        tls.alpn_protocols = settings_.alpn;
        // An empty list of trust anchors turns the check of the server's certificate off, which
        // lets a scenario run without setting up a chain.
        tls.verify_server = !settings_.trust_anchors_der.empty();
        if (tls.verify_server) {
            tls.trust_anchors_der = std::make_shared<const kestrune::common::tls::DerList>(settings_.trust_anchors_der);
        }
        auto crypto = QuicClientConfig::try_from(tls);
        if (!crypto) std::abort();
        client_crypto_ = *crypto;
    }

    // The client needs two ids. `local_cid` is its own, which the peer will send to.
    // `initial_cid`, 16 random bytes, stands in for the server's id until the server names one,
    // and the Initial keys are derived from it; that is why it is passed both as the initial and
    // as the remote id.
    const shared::ConnectionId local_cid = cid_generator_->generate_cid();
    std::array<std::uint8_t, 16> initial_bytes{};
    rng_.fill(initial_bytes);
    const shared::ConnectionId initial_cid(initial_bytes);
    auto session = client_crypto_->start_session(
        settings_.version, settings_.server_name,
        local_parameters(*transport_, *endpoint_, Side::Client, local_cid, std::nullopt, std::nullopt, std::nullopt,
                         settings_.active_connection_id_limit));
    if (!session) std::abort();
    // The wrapper has to be in place before the connection takes the session, or the ClientHello
    // could be written with its parameters visible.
    if (settings_.hide_transport_parameters) *session = hide_transport_parameters(std::move(*session));
    // The client chose the address it sends to: its path is validated from the start, and the
    // amplification limit binds only a server.
    start_connection(now, remote_, initial_cid, local_cid, initial_cid, std::move(*session), settings_.version, true);
    // Picks up what building the connection has already raised, before the simulator asks for the
    // first packet.
    drain(now);
}

// Defined here, where `AppStream` is complete; the owning pointers to it could not be destroyed
// where it is only declared.
ConnectionNode::~ConnectionNode() = default;

void ConnectionNode::start_connection(Instant now, const Address& remote, const shared::ConnectionId& initial_cid,
                                      const shared::ConnectionId& local_cid, const shared::ConnectionId& remote_cid,
                                      std::unique_ptr<crypto::Session> session, std::uint32_t version,
                                      bool path_validated) {
    connection::ConnectionParams params;
    params.endpoint_config = endpoint_;
    params.server_config = server_config_;
    params.transport = transport_;
    params.init_cid = initial_cid;
    params.loc_cid = local_cid;
    params.rem_cid = remote_cid;
    params.remote = remote;
    params.tls = std::move(session);
    // Borrowed, not handed over: the node keeps the generator and uses it too, so it has to live
    // as long as the connection.
    params.cid_gen = cid_generator_.get();
    params.now = now;
    params.version = version;
    params.rng_seed = derive_seed(settings_.seed, 0xc1);
    params.path_validated = path_validated;
    connection_ = std::make_unique<connection::Connection>(std::move(params));
    connection_->set_ignore_cc_on_dgram_egress(settings_.ignore_cc_on_dgram_egress);
}

// Drops the connection without telling the peer, like a host that lost its state. The flag
// outlasts it: from then on a server answers short-header packets with a stateless reset and
// accepts no new connection, and a client ignores what arrives.
void ConnectionNode::forget() {
    connection_.reset();
    forgotten_ = true;
}

void ConnectionNode::handle_datagram(Instant now, Datagram datagram) {
    if (datagram.payload.empty()) return;
    // Decryption works in place, so the packet is parsed from a copy of the payload.
    auto split = packet::PartialDecode::make(util::BytesMut::copy_from(datagram.payload), kCidLen,
                                             endpoint_->supported_versions(), endpoint_->grease_quic_bit());
    if (!split) {
        const auto* unsupported = std::get_if<packet::UnsupportedVersion>(&split.error().value);
        // Version Negotiation is sent only by a server that has no connection yet. Other packets
        // that cannot be parsed are dropped, and the connection, if there is one, never hears of
        // them.
        if (settings_.server && unsupported != nullptr && !connection_) {
            Datagram answer{local_, datagram.source, {}, 0};
            util::BytesMut out;
            // Our ids are the client's the other way round; the header needs no completing.
            (void)packet::Header{packet::VersionNegotiateHeader{static_cast<std::uint8_t>(rng_.next_u32() & 0x7f),
                                                                unsupported->destination, unsupported->source}}
                .encode(out);
            // The header is followed by the plain list of supported versions, four bytes each,
            // from which the client may choose.
            for (const std::uint32_t version : endpoint_->supported_versions()) out.put_u32(version);
            answer.payload.assign(out.begin(), out.end());
            outgoing_.push_back(std::move(answer));
        }
        return;
    }
    if (!connection_) {
        if (!settings_.server) return;
        if (forgotten_) {
            if (split->first.is_short()) answer_stateless_reset(datagram, split->first);
            return;
        }
        // An Initial is the one packet that can begin a connection; anything else that arrives
        // early is dropped.
        if (split->first.is_initial()) accept(now, datagram, std::move(*split));
        return;
    }
    std::optional<EcnCodepoint> ecn;
    // Zero means the packet carried no ECN mark, which the connection is told as an absent value
    // and not as a codepoint.
    if (datagram.ecn != 0) ecn = static_cast<EcnCodepoint>(datagram.ecn);
    {
        // The inner scope ends the tally before `drain` runs, so work on events and streams is not
        // charged to receiving. The timeout and transmit paths are divided in the same way.
        const AllocationTally tally(settings_.allocations_now, allocations_.receive);
        connection_->handle_event(connection::ConnectionEvent{connection::events::DatagramConnectionEvent{
            now, datagram.source, ecn, std::move(split->first), std::move(split->rest)}});
    }
    drain(now);
}

// Asks the client to prove its address. Nothing about the attempt is stored: the token carries the
// client's original destination id, and `accept` gets it back from there when the client returns.
void ConnectionNode::answer_retry(const Datagram& datagram, const packet::PartialDecode& first) {
    const shared::ConnectionId retry_cid = cid_generator_->generate_cid();
    // The time in the token is the wall clock's, not the simulator's.
    const token::RetryToken retry_token{
        first.dst_cid(), std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now())};
    util::BytesMut out;
    (void)packet::Header{packet::RetryHeader{first.src_cid(), retry_cid, first.version()}}.encode(out);
    out.put(retry_token.encode(*server_config_->token_key(), datagram.source, retry_cid).span());
    // The integrity tag covers the header and token written so far as well as the client's
    // original destination id, so it must be appended last.
    out.put(server_config_->crypto()->retry_tag(first.version(), first.dst_cid().bytes(), out.span()));
    outgoing_.push_back(Datagram{local_, datagram.source, std::vector<std::uint8_t>(out.begin(), out.end()), 0});
    ++retries_sent_;
}

void ConnectionNode::accept(Instant now, const Datagram& datagram, packet::PartialDecode::Split split) {
    // The version and the ids are copied now because `finish` below consumes `split.first`.
    const std::uint32_t version = split.first.version();
    const shared::ConnectionId client_cid = split.first.src_cid();
    // After a Retry the client's Initial keys come from the id the Retry gave it; the
    // transport parameters name both that id and the one the client started with.
    shared::ConnectionId original_dcid = split.first.dst_cid();
    std::optional<shared::ConnectionId> retry_source;
    if (settings_.retry) {
        if (split.first.token().empty()) return answer_retry(datagram, split.first);
        // Opened with the sender's address and the id the client now sends to, the two values
        // `answer_retry` sealed it with. A token carried to another address, or used with another
        // id, fails here; it is counted and the packet dropped.
        auto opened = token::RetryToken::from_bytes(*server_config_->token_key(), datagram.source,
                                                    split.first.dst_cid(), split.first.token());
        if (!opened) {
            ++bad_tokens_;
            return;
        }
        retry_source = split.first.dst_cid();
        original_dcid = opened->orig_dst_cid;
    }
    const shared::ConnectionId initial_keys_cid = split.first.dst_cid();
    // The remote half of these keys first removes the header protection and then decrypts the
    // payload. A failure at any of these steps returns before a connection exists, so a damaged
    // packet leaves the server free to accept the next Initial.
    auto keys = server_config_->crypto()->initial_keys(version, initial_keys_cid.bytes());
    if (!keys) return;
    auto decoded = std::move(split.first).finish(keys->header.remote.get());
    if (!decoded) return;
    // Nothing has been received yet, so the truncated packet number is expanded against an
    // expected number of 0.
    const std::uint64_t number = decoded->header.number()->expand(0);
    if (!keys->packet.remote->decrypt(number, decoded->header_data.span(), decoded->payload)) return;
    auto* initial_header = std::get_if<packet::InitialHeader>(&decoded->header.value);
    if (initial_header == nullptr) return;

    const shared::ConnectionId local_cid = cid_generator_->generate_cid();
    // The token is computed from the key and the id alone. `answer_stateless_reset` can therefore
    // produce the same one from a packet's destination id after the connection has been forgotten.
    const token::ResetToken reset(*endpoint_->reset_key(), local_cid);
    frame::ResetTokenBytes reset_bytes{};
    std::copy(reset.bytes().begin(), reset.bytes().end(), reset_bytes.begin());
    auto session = server_config_->crypto()->start_session(
        version, local_parameters(*transport_, *endpoint_, Side::Server, local_cid, original_dcid, reset_bytes,
                                  retry_source, settings_.active_connection_id_limit));
    // The path counts as validated only if a Retry token was opened, since that shows the client
    // receives at its address. Otherwise the amplification limit applies until the handshake
    // proves it.
    start_connection(now, datagram.source, initial_keys_cid, local_cid, client_cid, std::move(session), version,
                     retry_source.has_value());

    // This packet is already decrypted, so it goes in through `handle_first_packet` and not as an
    // ordinary datagram event. Packets coalesced behind it in the same datagram follow as
    // `split.rest`.
    packet::InitialPacket initial{std::move(*initial_header), std::move(decoded->header_data),
                                  std::move(decoded->payload), std::nullopt};
    if (settings_.ppv2_header) initial.ppv2_header = util::Bytes::copy_from(*settings_.ppv2_header);
    std::optional<EcnCodepoint> ecn;
    if (datagram.ecn != 0) ecn = static_cast<EcnCodepoint>(datagram.ecn);
    auto handled = connection_->handle_first_packet(now, datagram.source, ecn, number, std::move(initial),
                                                    std::move(split.rest));
    if (!handled) {
        // The endpoint ends a failed attempt and tells the client of a transport error in a
        // CONNECTION_CLOSE; the connection's own close sends one in every space it has keys for.
        first_packet_error_ = handled.error();
        // The connection is kept although the attempt failed, because it still has the close to
        // send. Setting `lost_` here makes `ended` report the cause.
        lost_ = handled.error();
        if (const auto* failed = std::get_if<connection::events::error::TransportError>(&handled.error().value)) {
            connection_->close_inner(now, connection::events::close_frame(failed->error));
        }
    }
    drain(now);
}

void ConnectionNode::answer_stateless_reset(const Datagram& datagram, const packet::PartialDecode& first) {
    // Smaller than what drew it, so that two endpoints cannot reset each other forever.
    if (datagram.payload.size() <= 21) return;
    // A payload of 22 bytes is answered with 21, one of 30 with 29, and one of 1,200 with 43. The
    // test above keeps the answer from falling under 21 bytes, the least that QUIC allows for a
    // stateless reset.
    const std::size_t size = std::min<std::size_t>(datagram.payload.size() - 1, 43);
    Datagram answer{local_, datagram.source, std::vector<std::uint8_t>(size), 0};
    rng_.fill(answer.payload);
    // The top two bits become 01, so the answer looks like an ordinary short-header packet. Random
    // bytes fill it first; this byte and the token in the last 16 are then written over them.
    answer.payload[0] = static_cast<std::uint8_t>((answer.payload[0] & 0x3f) | 0x40);
    const token::ResetToken reset(*endpoint_->reset_key(), first.dst_cid());
    std::copy(reset.bytes().begin(), reset.bytes().end(), answer.payload.end() - 16);
    outgoing_.push_back(std::move(answer));
}

void ConnectionNode::handle_timeout(Instant now) {
    if (!connection_) return;
    {
        const AllocationTally tally(settings_.allocations_now, allocations_.timeout);
        connection_->handle_timeout(now);
    }
    drain(now);
}

std::optional<Instant> ConnectionNode::poll_timeout() {
    // A drained connection has no more work, and its timers must not keep the simulation going.
    if (!connection_ || drained_events_ > 0) return std::nullopt;
    return connection_->poll_timeout();
}

std::optional<Datagram> ConnectionNode::poll_transmit(Instant now) {
    // The connection is asked for more only when the queue is empty. Answers made by the node and
    // the rest of an earlier batch therefore leave first, in order.
    if (outgoing_.empty() && connection_ && drained_events_ == 0) {
        transmit_buffer_.clear();
        // A copy of the running counters; subtracting it afterwards gives the frames written by
        // this one call.
        const connection::stats::FrameStats before = connection_->counters.frame_tx;
        std::optional<Transmit> transmit;
        {
            const AllocationTally tally(settings_.allocations_now, allocations_.transmit);
            transmit = connection_->poll_transmit(now, kBatch, transmit_buffer_);
        }
        if (transmit) {
            // Without a segment size the whole transmit is a single datagram.
            const std::size_t segment = transmit->segment_size.value_or(transmit->size);
            if (settings_.record_transmits) {
                const connection::stats::FrameStats& after = connection_->counters.frame_tx;
                // Rounds up, since the last datagram may be shorter. For 3,000 bytes in segments
                // of 1,200 the count is (3,000 + 1,199) / 1,200 = 3, and the last one holds 3,000
                // - 2 * 1,200 = 600 bytes.
                const std::size_t count = (transmit->size + segment - 1) / segment;
                transmits_.push_back({now, count, segment, transmit->size, transmit->size - (count - 1) * segment,
                                      after.stream - before.stream, after.datagram - before.datagram,
                                      after.path_challenge - before.path_challenge, transmit->destination});
            }
            for (std::size_t at = 0; at < transmit->size; at += segment) {
                const std::size_t len = std::min(segment, transmit->size - at);
                const std::uint8_t* data = transmit_buffer_.data() + at;
                outgoing_.push_back(Datagram{local_, transmit->destination, std::vector<std::uint8_t>(data, data + len),
                                             static_cast<std::uint8_t>(transmit->ecn.value_or(EcnCodepoint{}))});
            }
        }
        // Runs even when nothing was sent, because asking for a packet can itself raise events.
        drain(now);
    }
    if (outgoing_.empty()) return std::nullopt;
    Datagram out = std::move(outgoing_.front());
    outgoing_.pop_front();
    return out;
}

std::optional<StreamId> ConnectionNode::open_stream(Dir dir) {
    if (!connection_) return std::nullopt;
    const std::optional<StreamId> id = connection_->streams_handle().open(dir);
    if (id) {
        // A record already present for this id is kept, with its counts and whatever is queued on
        // it.
        const auto [it, added] = app_streams_.try_emplace(id->value(), std::make_unique<AppStream>());
        if (added) wake(it->first, *it->second);
    }
    return id;
}

// Calls add up: 1,000 bytes and then 500 with `fin` give 1,500 bytes followed by one FIN. Once
// set, the FIN request stays. `serve` is called directly so that the connection gets the data at
// once and not at its next event.
void ConnectionNode::send_pattern(StreamId id, std::uint64_t bytes, bool fin) {
    auto& slot = app_streams_[id.value()];
    if (!slot) slot = std::make_unique<AppStream>();
    slot->generate += bytes;
    slot->view.queued += bytes;
    slot->fin_queued = slot->fin_queued || fin;
    slot->writable = true;
    wake(id.value(), *slot);
    serve();
}

void ConnectionNode::send_datagram(std::span<const std::uint8_t> payload) {
    // The result is discarded, so a caller is not told when a datagram was refused.
    if (connection_) (void)connection_->datagrams_handle().send(util::Bytes::copy_from(payload), false);
}

std::optional<StreamRecord> ConnectionNode::stream(StreamId id) const {
    const auto found = app_streams_.find(id.value());
    if (found == app_streams_.end()) return std::nullopt;
    // Works on a copy, and the running hashes go on afterwards. Pattern bytes not yet generated
    // are already in `queued` but not in the sent digest, so compare digests once the transfer is
    // complete. With `settings_.hash` off the hashes are fed nothing and say nothing about the
    // stream.
    StreamRecord view = found->second->view;
    view.received_sha256 = found->second->received_hash.digest();
    view.sent_sha256 = found->second->sent_hash.digest();
    return view;
}

std::optional<std::uint64_t> ConnectionNode::open_bidi_stream() {
    const std::optional<StreamId> id = open_stream(Dir::Bi);
    if (!id) return std::nullopt;
    return id->value();
}

void ConnectionNode::close(Instant now, std::uint64_t app_error_code, const std::string& reason) {
    if (!connection_) return;
    // Set before `drain`, and kept because a local close need not raise a loss event.
    closed_locally_ = true;
    connection_->close(
        now, VarInt::from_u64_checked(app_error_code),
        util::Bytes::copy_from(std::span(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size())));
    drain(now);
}

std::string ConnectionNode::ended() const {
    // The order is a ranking: a recorded cause says more than a local close, and that says more
    // than the bare fact that the connection drained.
    if (lost_) return fmt::format("{}", *lost_);
    if (closed_locally_) return "closed locally";
    if (drained_events_ > 0) return "drained";
    return {};
}

std::uint32_t ConnectionNode::version() const { return connection_ ? connection_->quic_version : 0; }

SideFigures ConnectionNode::figures(const Link& outgoing) const {
    SideFigures out;
    // Loss is counted at the link, which knows what it dropped, and not taken from the sender's
    // own loss detection. Without a connection this and `ended` are all that is filled in.
    out.packets_lost = dropped(outgoing.stats());
    out.ended = ended().empty() ? std::string("open") : ended();
    if (!connection_) return out;
    const connection::ConnectionStats stats = connection_->stats();
    out.packets_sent = stats.path.sent_packets;
    out.ptos = connection_->pto_count;
    out.key_phase = connection_->key_phase ? 1 : 0;
    out.mtu = stats.path.current_mtu;
    out.cwnd = stats.path.cwnd;
    return out;
}

bool ConnectionNode::stream_finished(std::uint64_t id) const {
    const auto found = app_streams_.find(id);
    return found != app_streams_.end() && found->second->view.fin_received;
}

void ConnectionNode::serve() {
    // Streams that are due stay on the list here, with their flags unchanged.
    if (!connection_ || connection_->is_closed()) return;
    // Gives a record to the streams the peer opened, so that they are read in the same pass.
    for (const Dir dir : {Dir::Bi, Dir::Uni}) {
        while (const std::optional<StreamId> id = connection_->streams_handle().accept(dir)) {
            const auto [it, added] = app_streams_.try_emplace(id->value(), std::make_unique<AppStream>());
            if (added) wake(it->first, *it->second);
        }
    }
    const Side side = connection_->side();
    // In ascending id order, as a pass over every stream would go.
    serving_.swap(due_);
    due_.clear();
    std::sort(serving_.begin(), serving_.end());
    for (const std::uint64_t raw : serving_) {
        AppStream& stream = *app_streams_.at(raw);
        // Cleared before the stream is served, or the `wake` at the end of the loop would take it
        // for one already listed.
        stream.due = false;
        const StreamId id(raw);
        // A unidirectional stream is read by the side that did not open it and written by the side
        // that did; a bidirectional one is both.
        const bool reads = id.dir() == Dir::Bi || id.initiator() != side;
        const bool writes = id.dir() == Dir::Bi || id.initiator() == side;
        const AllocationTally tally(settings_.allocations_now, allocations_.app);
        // Reading comes first, so that bytes to be echoed can go out in the same pass.
        if (stream.readable && reads) read_stream(id, stream);
        if (stream.writable && writes) write_stream(id, stream);
        if ((stream.readable && reads) || (stream.writable && writes)) wake(raw, stream);
    }
    while (std::optional<util::Bytes> datagram = connection_->datagrams_handle().recv()) {
        // The bytes are copied into the record before the echo moves the datagram away.
        datagrams_.emplace_back(datagram->span().begin(), datagram->span().end());
        if (settings_.echo && settings_.server) (void)connection_->datagrams_handle().send(std::move(*datagram), false);
    }
}

void ConnectionNode::wake(std::uint64_t id, AppStream& stream) {
    if (stream.due) return;
    stream.due = true;
    due_.push_back(id);
}

void ConnectionNode::read_stream(StreamId id, AppStream& stream) {
    stream.readable = false;  // until the next event: what follows reads all there is
    if (stream.view.fin_received || stream.view.reset_code) return;
    auto chunks = connection_->recv_stream(id).read(true);
    if (!chunks) return;
    // A stream the client opened as unidirectional has no way back, so it is counted but not
    // echoed.
    const bool echo = settings_.echo && settings_.server && id.dir() == Dir::Bi;
    for (;;) {
        auto next = chunks->next(kAppChunk);
        // There are three outcomes: an error, an empty value at the end of the stream, or a chunk.
        // Of the errors only a reset is recorded; others end the loop, and the stream waits for
        // its next event.
        if (!next) {
            if (const auto* reset = std::get_if<connection::streams::Reset>(&next.error())) {
                stream.view.reset_code = reset->code.into_inner();
            }
            break;
        }
        if (!*next) {
            stream.view.fin_received = true;
            if (echo) {
                stream.fin_queued = true;
                stream.writable = true;
            }
            break;
        }
        const std::span<const std::uint8_t> bytes = (*next)->bytes.span();
        stream.view.received += bytes.size();
        if (settings_.hash) stream.received_hash.update(bytes);
        if (echo) {
            stream.writable = true;
            // Appended behind bytes that may still be waiting; `unsent_at` stays valid because
            // nothing in front of it moves.
            stream.unsent.insert(stream.unsent.end(), bytes.begin(), bytes.end());
            if (settings_.hash) stream.sent_hash.update(bytes);
            stream.view.queued += bytes.size();
        }
    }
    (void)chunks->finalize();
}

void ConnectionNode::write_stream(StreamId id, AppStream& stream) {
    for (;;) {
        // New bytes are made only when the buffer has been written out completely. With 100,000
        // bytes to generate, the first round makes 65,536 and the second 34,464.
        if (stream.unsent_at == stream.unsent.size()) {
            stream.unsent.clear();
            stream.unsent_at = 0;
            if (stream.generate == 0) break;
            const std::uint64_t count = std::min<std::uint64_t>(stream.generate, kAppChunk);
            stream.unsent.resize(static_cast<std::size_t>(count));
            for (std::size_t i = 0; i < stream.unsent.size(); ++i) {
                stream.unsent[i] = pattern_byte(stream.pattern_offset + i);
            }
            stream.pattern_offset += count;
            stream.generate -= count;
            if (settings_.hash) stream.sent_hash.update(stream.unsent);
        }
        const auto written = connection_->send_stream(id).write(std::span(stream.unsent).subspan(stream.unsent_at));
        // Flow or congestion limits can stop a write halfway. `unsent_at` marks the place, and a
        // later pass continues there without making or hashing the bytes again.
        if (!written || *written == 0) {
            stream.writable = false;  // until the connection says there is room again
            return;
        }
        stream.unsent_at += static_cast<std::size_t>(*written);
    }
    // Reached only when everything queued is written, so the FIN cannot overtake data. `fin_done`
    // keeps it from being sent twice.
    if (stream.fin_queued && !stream.fin_done && connection_->send_stream(id).finish()) stream.fin_done = true;
    // Stays true only if the FIN was wanted and refused, which makes `serve` list the stream
    // again. More data sets the flag itself.
    stream.writable = stream.fin_queued && !stream.fin_done;
}

void ConnectionNode::restart_rejected_streams() {
    // The connection forgot every stream it opened in 0-RTT; the application opens them again
    // (they get the same ids) and sends all of their pattern bytes anew.
    for (auto& [raw, stream] : app_streams_) {
        const StreamId id(raw);
        if (id.initiator() != connection_->side()) continue;
        // Ids are handed out in sequence, so the streams must be reopened in their original order.
        // A different id would put the bytes on the wrong stream, and the run stops instead.
        if (connection_->streams_handle().open(id.dir()) != id) std::abort();
        auto fresh = std::make_unique<AppStream>();
        // The whole amount is generated again from offset 0 with a new hash, including what was
        // written before the rejection.
        fresh->generate = stream->view.queued;
        fresh->view.queued = stream->view.queued;
        fresh->fin_queued = stream->fin_queued;
        // The id may already be in `due_`; carrying the flag over keeps the `wake` below from
        // adding it again.
        fresh->due = stream->due;
        stream = std::move(fresh);
        wake(raw, *stream);
    }
}

void ConnectionNode::mark(const connection::streams::state::StreamEvent& event) {
    namespace ev = connection::streams::state::event;
    // Looks the stream up and also wakes it. An event for a stream without a record gives null and
    // is ignored; `serve` creates that record when it accepts the stream, with both flags set.
    const auto find = [&](StreamId id) -> AppStream* {
        const auto found = app_streams_.find(id.value());
        if (found == app_streams_.end()) return nullptr;
        wake(found->first, *found->second);
        return found->second.get();
    };
    if (const auto* readable = std::get_if<ev::Readable>(&event)) {
        if (AppStream* stream = find(readable->id)) stream->readable = true;
    } else if (const auto* writable = std::get_if<ev::Writable>(&event)) {
        if (AppStream* stream = find(writable->id)) stream->writable = true;
    } else if (const auto* stopped = std::get_if<ev::Stopped>(&event)) {
        // The application answers STOP_SENDING with a reset of the same code, as the peer asked.
        (void)connection_->send_stream(stopped->id).reset(stopped->code);
    }
}

void ConnectionNode::drain(Instant now) {
    if (!connection_) return;
    const auto next_event = [&] {
        // The tally ends after the returned event has been built, so the allocations of the poll
        // itself are counted and those of handling the event are not.
        const AllocationTally tally(settings_.allocations_now, allocations_.events);
        return connection_->poll();
    };
    while (std::optional<connection::Event> event = next_event()) {
        if (const auto* lost = std::get_if<connection::events::event::ConnectionLost>(&*event)) lost_ = lost->reason;
        if (std::holds_alternative<connection::events::event::Connected>(*event)) {
            connected_at_ = now;
            // 0-RTT data was sent and the server refused it. This comes before later stream events
            // are handled, so that they mark the reopened streams and not the discarded records.
            if (connection_->early_data_enabled && !connection_->accepted_0rtt()) restart_rejected_streams();
        }
        if (const auto* stream = std::get_if<connection::events::event::Stream>(&*event)) mark(stream->event);
        // Moved into the log last, since the checks above still read it.
        events_.push_back(std::move(*event));
    }
    const auto next_endpoint_event = [&] {
        const AllocationTally tally(settings_.allocations_now, allocations_.events);
        return connection_->poll_endpoint_events();
    };
    while (std::optional<connection::EndpointEvent> event = next_endpoint_event()) {
        if (event->is_drained()) {
            // From here on `poll_timeout` and `poll_transmit` leave the connection alone.
            ++drained_events_;
            continue;
        }
        std::uint64_t wanted = 0;
        if (const auto* need = std::get_if<connection::events::endpoint_event::NeedCids>(&event->value)) {
            wanted = need->count;
        } else if (const auto* retired = std::get_if<connection::events::endpoint_event::CidRetired>(&event->value)) {
            // A retired id is replaced only if the connection asks for it; otherwise nothing is
            // issued.
            wanted = retired->issue_replacement ? 1 : 0;
        }
        if (wanted == 0) continue;
        connection::events::NewCidsEvent issued{{}, now};
        for (std::uint64_t i = 0; i < wanted; ++i) {
            const shared::ConnectionId id = cid_generator_->generate_cid();
            // Derived from the same key as the first id's token, so a stateless reset also works
            // for packets sent to this id.
            const token::ResetToken reset(*endpoint_->reset_key(), id);
            connection::cid_state::IssuedCid cid{next_cid_sequence_++, id, {}};
            std::copy(reset.bytes().begin(), reset.bytes().end(), cid.reset_token.begin());
            issued.ids.push_back(cid);
        }
        // Handed back inside the loop, so that any endpoint event this raises is taken up before
        // the loop ends.
        connection_->handle_event(connection::ConnectionEvent{std::move(issued)});
    }
    // Comes last, when the events have set the flags and filled `due_`. What it writes leaves with
    // a later `poll_transmit`.
    serve();
}

}  // namespace hallet_proto::sim
