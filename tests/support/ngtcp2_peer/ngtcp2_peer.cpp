/*
 * Runs one QUIC endpoint, client or server, on ngtcp2 and GnuTLS without a socket or a clock: the
 * caller passes in datagrams and the time, and polls datagrams out. `handle_datagram` feeds the
 * connection, which a server first creates in `route_new`, and the library's callbacks update the
 * streams in `Impl`. `poll_transmit` sends ready-made answers first and then packets built from
 * queued stream data and datagrams. After input, a timeout or new data to send, the caller polls
 * until nothing comes back, since `next_timeout` judges a deadline by whether such a poll found
 * nothing. Once `ended` is set, only closes go out.
 */
#include "support/ngtcp2_peer/ngtcp2_peer.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <utility>

#include "support/sha256.hpp"

namespace kestrune::testing {

namespace {

// Length of the connection ids made here. A short header does not carry its id's length, so
// `route_new` and `addressed_to` assume this one when they read the id.
constexpr std::size_t kCidLen = 18;
// Pattern bytes are made in chunks of this size as the library takes them.
constexpr std::size_t kPatternChunk = 64 * 1024;
// The largest UDP payload: 65535 less the 8-byte UDP header. It sizes the scratch buffer packets
// are written into.
constexpr std::size_t kMaxDatagram = 65527;

// Stream data the library may still read: it keeps pointers into what it took until the
// peer acknowledges it, so the bytes live in fixed chunks that never move.
class SendBuffer {
public:
    static constexpr std::size_t kChunk = 64 * 1024;

    // Fills the last chunk and opens new ones as needed: 100000 bytes put into an empty buffer
    // make one chunk of 65536 and one of 34464.
    void append(std::span<const std::uint8_t> data) {
        while (!data.empty()) {
            if (chunks_.empty() || chunks_.back().size() == kChunk) {
                chunks_.emplace_back();
                // With the full capacity reserved up front, later inserts never reallocate the
                // chunk, so pointers the library holds into it stay valid.
                chunks_.back().reserve(kChunk);
            }
            std::vector<std::uint8_t>& back = chunks_.back();
            const std::size_t take = std::min(data.size(), kChunk - back.size());
            back.insert(back.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
            data = data.subspan(take);
            end_ += take;
        }
    }
    // The contiguous bytes from `offset` on (at most to the end of their chunk).
    [[nodiscard]] std::span<const std::uint8_t> from(std::uint64_t offset) const {
        // Nothing is left to offer at or past the end; a stream with just its FIN to send gets
        // this empty span.
        if (offset >= end_) return {};
        // `offset` must not lie below `base_`: those bytes are released and the subtraction would
        // wrap. With `base_` 0, offset 70000 falls into chunk 1 at byte 4464.
        const std::uint64_t relative = offset - base_;
        const std::vector<std::uint8_t>& chunk = chunks_[static_cast<std::size_t>(relative / kChunk)];
        return std::span(chunk).subspan(static_cast<std::size_t>(relative % kChunk));
    }
    // The peer acknowledged [offset, offset + length): whole chunks below the acknowledged
    // prefix are released.
    void acked(std::uint64_t offset, std::uint64_t length) {
        // A range reported again from the same offset keeps the longer of the two lengths.
        ranges_[offset] = std::max(ranges_[offset], length);
        // Ranges that touch the prefix are merged into it and dropped. If 50 bytes at offset 100
        // are acknowledged first, they wait here; once 100 bytes at offset 0 follow, the prefix
        // moves to 100 and then to 150.
        for (auto it = ranges_.begin(); it != ranges_.end() && it->first <= acked_prefix_; it = ranges_.erase(it)) {
            acked_prefix_ = std::max(acked_prefix_, it->first + it->second);
        }
        // A chunk that is not yet full stays even when all its bytes are acknowledged, because
        // `append` goes on writing into it.
        while (!chunks_.empty() && chunks_.front().size() == kChunk && base_ + kChunk <= acked_prefix_) {
            chunks_.pop_front();
            base_ += kChunk;
        }
    }
    [[nodiscard]] std::uint64_t end() const noexcept { return end_; }

private:
    // A deque leaves its other elements in place when it grows or shrinks at the ends, so the
    // chunks' buffers are never copied.
    std::deque<std::vector<std::uint8_t>> chunks_;
    std::uint64_t base_ = 0;  // the stream offset of the first chunk's first byte
    std::uint64_t end_ = 0;
    std::uint64_t acked_prefix_ = 0;
    std::map<std::uint64_t, std::uint64_t> ranges_;  // acknowledged ranges past the prefix
};

// One stream's two directions. Outgoing bytes pass three marks: `generate` counts those not made
// yet, `pending.end()` is the offset up to which they exist, and `written` is how far the library
// has taken them, never beyond `pending.end()`.
struct StreamState {
    PeerStream view;
    Sha256 received_hash;
    Sha256 sent_hash;
    SendBuffer pending;
    std::uint64_t written = 0;   // the offset up to which the library took data
    std::uint64_t generate = 0;  // pattern bytes still to make
    bool fin_queued = false;
    bool fin_written = false;
    bool blocked = false;              // for the packet being built
    std::vector<std::uint8_t> unread;  // with keep_stream_data: received, not yet taken

    // A queued FIN counts as work by itself, so a stream that ends without further bytes still
    // gets closed.
    [[nodiscard]] bool has_work() const noexcept {
        return !blocked && (written < pending.end() || generate != 0 || (fin_queued && !fin_written));
    }
};

// The TLS library refuses early data on a ticket issued before the anti-replay context
// started, so every server of the process shares one, made before the first ticket.
gnutls_anti_replay_t shared_anti_replay() {
    // A function-local static is built once, on the first call, even if several threads make that
    // call; later servers get the same context.
    static const gnutls_anti_replay_t context = [] {
        gnutls_anti_replay_t made = nullptr;
        gnutls_anti_replay_init(&made);
        // Every simulated client is new: nothing is a replay.
        gnutls_anti_replay_set_add_function(
            made, [](void*, time_t, const gnutls_datum_t*, const gnutls_datum_t*) { return 0; });
        return made;
    }();
    return context;
}

// The TLS extension the QUIC drafts carry transport parameters in.
constexpr int kDraftTransportParameters = 0xffa5;

// The session pointer is set in `setup_tls` to the `conn_ref` of `Impl`, whose `get_conn` reads
// the connection at the time of the call.
ngtcp2_conn* conn_of(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    return ref->get_conn(ref);
}

// Any decoding error becomes a TLS error here, which ends the handshake.
int receive_draft_parameters(gnutls_session_t session, const unsigned char* data, std::size_t len) {
    return ngtcp2_conn_decode_remote_transport_params(conn_of(session), data, len) == 0
               ? 0
               : GNUTLS_E_RECEIVED_ILLEGAL_PARAMETER;
}

// An encoding that does not fit the 256 bytes comes back as a negative length and fails the
// handshake. On success the return value is the number of bytes appended.
int send_draft_parameters(gnutls_session_t session, gnutls_buffer_t out) {
    std::array<std::uint8_t, 256> encoded{};
    const ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(conn_of(session), encoded.data(), encoded.size());
    if (n < 0) return GNUTLS_E_INTERNAL_ERROR;
    if (gnutls_buffer_append_data(out, encoded.data(), static_cast<std::size_t>(n)) != 0)
        return GNUTLS_E_INTERNAL_ERROR;
    return static_cast<int>(n);
}

// The path only borrows both addresses, so they must stay alive while it is in use. The casts are
// needed because ngtcp2's path has non-const pointers.
ngtcp2_path path_of(const PeerAddress& local, const PeerAddress& remote) {
    ngtcp2_path path{};
    path.local.addr = const_cast<ngtcp2_sockaddr*>(local.get());
    path.local.addrlen = local.length;
    path.remote.addr = const_cast<ngtcp2_sockaddr*>(remote.get());
    path.remote.addrlen = remote.length;
    return path;
}

// The signature is the one ngtcp2 wants for `log_printf`. Its messages come without a line end, so
// one is added.
void log_to_stderr(void* /*user_data*/, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

}  // namespace

// Takes the address in network byte order, as the array is copied as it stands, but the port in
// host order.
PeerAddress PeerAddress::v4(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
    PeerAddress out;
    auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, ip.data(), ip.size());
    out.length = sizeof(sockaddr_in);
    return out;
}

PeerAddress PeerAddress::v6(std::array<std::uint8_t, 16> ip, std::uint16_t port) {
    PeerAddress out;
    auto* in = reinterpret_cast<sockaddr_in6*>(&out.storage);
    in->sin6_family = AF_INET6;
    in->sin6_port = htons(port);
    std::memcpy(&in->sin6_addr, ip.data(), ip.size());
    out.length = sizeof(sockaddr_in6);
    return out;
}

// Compares raw bytes up to the length, so fields the constructors above do not set, such as the
// IPv6 scope id, take part as well. Family and port are covered because they lie within those
// bytes.
bool operator==(const PeerAddress& a, const PeerAddress& b) noexcept {
    return a.length == b.length && std::memcmp(&a.storage, &b.storage, a.length) == 0;
}

// Depends on the stream offset alone, so a receiver can compute what it should see. The product
// repeats every 256 bytes; the shifted term changes that run every 2048 bytes: offset 0 gives 0,
// offset 1 gives 131 and offset 2048 gives 1.
std::uint8_t Ngtcp2Peer::pattern_byte(std::uint64_t offset) noexcept {
    return static_cast<std::uint8_t>((offset * 131) ^ (offset >> 11));
}

// How much later a driver looks again at a deadline the library keeps reporting although it
// was served (see `next_timeout`): the most the timers behind it may fire late.
constexpr std::uint64_t kServedExpiryRetry = 1'000'000;  // 1 ms in nanoseconds

// All the state of one peer. `conn_ref` and the library's user data point back at this object, so
// it must stay at one address, which the owning `unique_ptr` sees to.
struct Ngtcp2Peer::Impl {
    Ngtcp2PeerConfig config;
    PeerAddress local;
    PeerAddress remote;
    // This handle and the two below are owned here and released together by `drop_connection`. On
    // a server they stay null until an acceptable Initial arrives.
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;
    std::optional<PeerResumption> resumption;  // client: from the server's latest ticket
    bool early_data_rejected = false;          // client: streams wait to be opened again
    bool early_keys = false;                   // 0-RTT keys were installed (on a server: it accepted 0-RTT)
    ngtcp2_crypto_conn_ref conn_ref{};
    std::uint64_t rng_state;
    // Key for Retry tokens and stateless reset tokens. It outlives the connection, so after
    // `forget` the same reset token can be derived again from a connection id.
    std::array<std::uint8_t, 32> static_secret{};
    // The caller's clock in nanoseconds, stored by the entry points that take a time, so that
    // callbacks and `end` can use it.
    std::uint64_t now = 0;
    // When the deadlines were last handled, and when a write after that found nothing to send:
    // see `next_timeout`.
    std::optional<std::uint64_t> expiry_handled_at;
    std::optional<std::uint64_t> idle_write_at;

    // Ordered by id: `write_packet` serves the lowest id that has work, and `reopen_streams` needs
    // ascending order. References to entries stay valid while callbacks add streams.
    std::map<std::int64_t, StreamState> streams;
    std::deque<std::vector<std::uint8_t>> outgoing_datagrams;
    std::vector<std::vector<std::uint8_t>> received_datagrams;
    std::uint64_t datagrams_received = 0;
    // Answers made outside a connection (Retry, Version Negotiation, stateless reset) and closes.
    std::deque<PeerDatagram> immediate;
    std::vector<std::uint8_t> close_packet;  // resent when the peer keeps sending after our close
    std::optional<std::uint64_t> handshake_at;
    // Empty while the peer is alive; otherwise the first reason it ended for.
    std::string ended;
    std::optional<std::uint64_t> ended_at;
    PeerStats counters;
    std::uint64_t datagram_id = 0;
    bool forgotten = false;
    // Scratch space reused by each packet writer, so its content has to be copied out before the
    // next one runs.
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kMaxDatagram);
    std::vector<std::uint8_t> pattern_;

    // The seed decides connection ids and the static secret, so equal seeds repeat them; the TLS
    // library draws its own randomness. Seed 0 starts the generator at 1.
    explicit Impl(const Ngtcp2PeerConfig& c) : config(c), rng_state(c.seed * 0x9e3779b97f4a7c15ULL + 1) {
        fill_random(static_secret.data(), static_secret.size());
        conn_ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<Impl*>(ref->user_data)->conn; };
        conn_ref.user_data = this;
    }

    ~Impl() { drop_connection(); }

    // Can run more than once, as after `forget` and again in the destructor, because each handle
    // is nulled. The session is freed before the credentials, since GnuTLS keeps only a pointer to
    // them.
    void drop_connection() {
        if (conn != nullptr) ngtcp2_conn_del(conn);
        conn = nullptr;
        if (tls != nullptr) gnutls_deinit(tls);
        tls = nullptr;
        if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
        credentials = nullptr;
    }

    // splitmix64: the library's random choices follow the seed.
    std::uint64_t next_random() noexcept {
        std::uint64_t z = (rng_state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // One generator step for each byte, of which the low 8 bits are used.
    void fill_random(std::uint8_t* out, std::size_t len) noexcept {
        for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<std::uint8_t>(next_random());
    }
    // `len` must not exceed the 20 bytes an `ngtcp2_cid` can hold.
    ngtcp2_cid random_cid(std::size_t len) {
        ngtcp2_cid cid{};
        cid.datalen = len;
        fill_random(cid.data, len);
        return cid;
    }

    // The first reason wins: a later call changes neither the text nor the time. `why` must not be
    // empty, because an empty `ended` means still alive.
    void end(std::string why) {
        if (!ended.empty()) return;
        ended = std::move(why);
        ended_at = now;
    }

    // Creates the entry on first use, which is how streams opened by the other side come into
    // being.
    StreamState& stream(std::int64_t id) { return streams[id]; }

    ngtcp2_settings settings() {
        ngtcp2_settings s;
        ngtcp2_settings_default(&s);
        // The connection's time starts at the caller's `now`, so later times must come from the
        // same clock.
        s.initial_ts = now;
        s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
        s.max_tx_udp_payload_size = config.max_tx_udp_payload_size;
        s.rand_ctx.native_handle = this;
        // Both ceilings equal the initial windows announced in `params`, which leaves the
        // library's window auto-tuning no room to grow them.
        s.max_window = config.max_data;
        s.max_stream_window = config.stream_window;
        if (config.log) s.log_printf = log_to_stderr;
        return s;
    }

    // The parameters both roles announce. `route_new` adds the ones that only a server may send to
    // its own copy.
    ngtcp2_transport_params params() const {
        ngtcp2_transport_params p;
        ngtcp2_transport_params_default(&p);
        p.initial_max_stream_data_bidi_local = config.stream_window;
        p.initial_max_stream_data_bidi_remote = config.stream_window;
        p.initial_max_stream_data_uni = config.stream_window;
        p.initial_max_data = config.max_data;
        p.initial_max_streams_bidi = config.max_streams_bidi;
        p.initial_max_streams_uni = config.max_streams_uni;
        p.max_idle_timeout = config.idle_timeout_ns;
        p.max_datagram_frame_size = config.max_datagram_frame_size;
        // How many of the other side's connection ids this end is willing to hold at once.
        p.active_connection_id_limit = 8;
        return p;
    }

    static ngtcp2_callbacks callbacks();

    // Needs `conn` to exist already, since it reads the version from it and attaches the session
    // to it. On failure it returns with the handles made so far still set; `drop_connection`
    // releases them.
    bool setup_tls() {
        // A server that refuses 0-RTT does not enable it at all: the TLS library then declines
        // the client's early data even on a ticket that allowed it.
        const bool early = !config.server || (config.accept_early_data && !config.ticket_key.empty());
        // QUIC does not use TLS's EndOfEarlyData message, so the session is told to leave it out.
        const unsigned flags = (config.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA |
                               (early ? static_cast<unsigned>(GNUTLS_ENABLE_EARLY_DATA) : 0U);
        if (gnutls_init(&tls, flags) != 0) return false;
        if (gnutls_priority_set_direct(tls, config.priority.c_str(), nullptr) != 0) return false;
        // Installs ngtcp2's hooks in the session, through which traffic secrets and handshake
        // bytes reach the connection.
        const int configured = config.server ? ngtcp2_crypto_gnutls_configure_server_session(tls)
                                             : ngtcp2_crypto_gnutls_configure_client_session(tls);
        if (configured != 0) return false;
        // The hooks and the extension handlers find the connection through this pointer, so it has
        // to be set before the handshake runs.
        gnutls_session_set_ptr(tls, &conn_ref);
        // The library's TLS glue carries transport parameters in QUIC v1's extension only; a
        // draft version's peer (ours) sends and expects them in the drafts' own extension,
        // which is handled here the same way. Without it the library never learns the peer's
        // parameters on a draft version, settles no version, and stops on its own assertion.
        if (ngtcp2_conn_get_client_chosen_version(conn) != NGTCP2_PROTO_VER_V1 &&
            gnutls_session_ext_register(tls, "quic_transport_parameters_draft", kDraftTransportParameters,
                                        GNUTLS_EXT_TLS, receive_draft_parameters, send_draft_parameters, nullptr,
                                        nullptr, nullptr,
                                        GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE) != 0) {
            return false;
        }
        if (gnutls_certificate_allocate_credentials(&credentials) != 0) return false;
        if (config.server) {
            // The datum only points at the config's string; GnuTLS parses the PEM into its own
            // objects during the call.
            const gnutls_datum_t cert{reinterpret_cast<unsigned char*>(config.certificate_pem.data()),
                                      static_cast<unsigned>(config.certificate_pem.size())};
            const gnutls_datum_t key{reinterpret_cast<unsigned char*>(config.private_key_pem.data()),
                                     static_cast<unsigned>(config.private_key_pem.size())};
            if (gnutls_certificate_set_x509_key_mem(credentials, &cert, &key, GNUTLS_X509_FMT_PEM) != 0) return false;
        } else if (!config.trusted_pem.empty()) {
            const gnutls_datum_t ca{reinterpret_cast<unsigned char*>(config.trusted_pem.data()),
                                    static_cast<unsigned>(config.trusted_pem.size())};
            // Returns the number of certificates loaded, so only a negative value is an error,
            // unlike in the calls around it.
            if (gnutls_certificate_set_x509_trust_mem(credentials, &ca, GNUTLS_X509_FMT_PEM) < 0) return false;
            // The server's certificate and name are checked during the handshake only when the
            // config gives trusted certificates.
            gnutls_session_set_verify_cert(tls, config.server_name.c_str(), 0);
        }
        if (gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, credentials) != 0) return false;
        // The first entry is the configured protocol, and a server offers `more_alpns` after it.
        // GnuTLS adds the length prefixes itself, so the names are plain.
        std::vector<gnutls_datum_t> alpns{
            {reinterpret_cast<unsigned char*>(config.alpn.data()), static_cast<unsigned>(config.alpn.size())}};
        if (config.server) {
            for (std::string& more : config.more_alpns) {
                alpns.push_back({reinterpret_cast<unsigned char*>(more.data()), static_cast<unsigned>(more.size())});
            }
        }
        // The mandatory flag makes a handshake without a common protocol fail instead of going on
        // without one.
        if (gnutls_alpn_set_protocols(tls, alpns.data(), static_cast<unsigned>(alpns.size()), GNUTLS_ALPN_MANDATORY) !=
            0) {
            return false;
        }
        if (!config.server) {
            gnutls_server_name_set(tls, GNUTLS_NAME_DNS, config.server_name.data(), config.server_name.size());
        }
        // Without a ticket key the server issues no tickets, so its clients can neither resume nor
        // send early data.
        if (config.server && !config.ticket_key.empty()) {
            const gnutls_datum_t key{config.ticket_key.data(), static_cast<unsigned>(config.ticket_key.size())};
            if (gnutls_session_ticket_enable_server(tls, &key) != 0) return false;
            if (config.accept_early_data) {
                gnutls_anti_replay_enable(tls, shared_anti_replay());
                // QUIC allows just this value in a ticket that permits early data; the real limit
                // is set by the flow control parameters.
                gnutls_record_set_max_early_data_size(tls, 0xffffffffU);
            }
        }
        if (!config.server) {
            // Runs after each ticket message has been processed. A server may send several, and
            // each replaces the one saved before.
            gnutls_handshake_set_hook_function(
                tls, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST,
                [](gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
                    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
                    static_cast<Impl*>(ref->user_data)->save_ticket();
                    return 0;
                });
            // The saved session has to be in place before the first handshake message is written,
            // as the ClientHello carries its ticket.
            if (config.resumption) {
                const std::vector<std::uint8_t>& data = config.resumption->session;
                if (gnutls_session_set_data(tls, data.data(), data.size()) != 0) return false;
            }
        }
        ngtcp2_conn_set_tls_native_handle(conn, tls);
        if (config.keep_alive_ns != 0) ngtcp2_conn_set_keep_alive_timeout(conn, config.keep_alive_ns);
        // The bytes are a raw copy of the struct made by `save_ticket`, so they are used only if
        // the size matches exactly. A ticket saved without parameters has an empty vector and is
        // skipped here.
        if (!config.server && config.resumption &&
            config.resumption->transport_parameters.size() == sizeof(ngtcp2_transport_params)) {
            ngtcp2_transport_params params;
            std::memcpy(&params, config.resumption->transport_parameters.data(), sizeof(params));
            // The remembered limits let the client open streams and send on them before the
            // server's new parameters arrive.
            ngtcp2_conn_set_early_remote_transport_params(conn, &params);
        }
        return true;
    }

    // Client: a new ticket arrived; it and the server's parameters resume the next connection.
    void save_ticket() {
        // GnuTLS allocates `data`, hence the copy and the `gnutls_free`. If it cannot give the
        // session, the ticket saved earlier is kept.
        gnutls_datum_t data{};
        if (gnutls_session_get_data2(tls, &data) != 0) return;
        PeerResumption saved;
        saved.session.assign(data.data, data.data + data.size);
        gnutls_free(data.data);
        if (const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(conn)) {
            ngtcp2_transport_params copy = *params;
            // Only the limits matter for 0-RTT; the version list points into this connection.
            copy.version_info = ngtcp2_version_info{};
            // Cleared together with the list, so that nothing reads the version information in the
            // saved copy.
            copy.version_info_present = 0;
            saved.transport_parameters.resize(sizeof(copy));
            std::memcpy(saved.transport_parameters.data(), &copy, sizeof(copy));
        }
        resumption = std::move(saved);
    }

    // Client, after its 0-RTT data was refused: the library dropped the streams, so they are
    // opened again (with the same ids) and their data sent again from the start.
    void reopen_streams() {
        early_data_rejected = false;
        // The library hands out ids of each kind in ascending order, so walking the map in order
        // gives back the same ones: 0, 4, 8 for bidirectional and 2, 6, 10 for unidirectional
        // streams. Bit 0 marks the server as the opener, bit 1 a unidirectional stream.
        for (auto& [id, s] : streams) {
            if ((id & 1) != 0) continue;  // server-initiated
            std::int64_t reopened = -1;
            const int rv = (id & 2) != 0 ? ngtcp2_conn_open_uni_stream(conn, &reopened, nullptr)
                                         : ngtcp2_conn_open_bidi_stream(conn, &reopened, nullptr);
            // A different id would put the data on the wrong stream, so the connection is given
            // up.
            if (rv != 0 || reopened != id) {
                end("cannot reopen stream " + std::to_string(id) + " after 0-RTT was rejected");
                return;
            }
            // The buffer drops only acknowledged chunks, and refused early data was never
            // acknowledged, so the bytes from offset 0 on are still there to be written again.
            // Hashes and queued counts are left alone, as they were taken when the data was
            // queued.
            s.written = 0;
            s.fin_written = false;
        }
    }

    bool start_client() {
        // The client invents the first destination id; both sides derive the keys of the Initial
        // packets from it, until the server answers with an id of its own.
        const ngtcp2_cid dcid = random_cid(kCidLen);
        const ngtcp2_cid scid = random_cid(kCidLen);
        const ngtcp2_path path = path_of(local, remote);
        const ngtcp2_callbacks cb = callbacks();
        const ngtcp2_settings s = settings();
        const ngtcp2_transport_params p = params();
        // Only sets the connection up. The first packet is written by the next `poll_transmit`.
        if (ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, config.version, &cb, &s, &p, nullptr, this) != 0) {
            return false;
        }
        return setup_tls();
    }

    // Copies the bytes, because callers pass views of the shared `buffer`. The packet goes out
    // unmarked, with ECN 0.
    void queue_immediate(const PeerAddress& to, std::span<const std::uint8_t> bytes) {
        immediate.push_back(PeerDatagram{to, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), 0});
    }

    // An empty list stands for whatever the library supports.
    bool server_supports(std::uint32_t version) const {
        if (config.server_versions.empty()) return ngtcp2_is_supported_version(version) != 0;
        return std::find(config.server_versions.begin(), config.server_versions.end(), version) !=
               config.server_versions.end();
    }

    // The server's router for a datagram no connection takes.
    void route_new(const PeerAddress& from, std::span<const std::uint8_t> data) {
        // `data` must not be empty, as its first byte is read below; `handle_datagram` sees to
        // that. The method either queues an answer, creates `conn` or silently drops the datagram.
        ngtcp2_version_cid vc{};
        const int decoded = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen);
        // After `forget` no new connection is accepted, so this branch always returns.
        if (forgotten) {
            // A short header packet for the connection we forgot: a stateless reset, smaller
            // than what drew it so that two resets cannot loop.
            if ((data[0] & 0x80) == 0 && decoded == 0 && data.size() > 22) {
                std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
                ngtcp2_cid dcid{};
                ngtcp2_cid_init(&dcid, vc.dcid, vc.dcidlen);
                // Derived from the same secret and id as the token given out with that id, which
                // is how the client recognises the reset.
                ngtcp2_crypto_generate_stateless_reset_token(token, static_secret.data(), static_secret.size(), &dcid);
                std::uint8_t random[64];
                // Leaves room for the 16-byte token and stays under the size of the packet that
                // drew it: 30 bytes give 12 random ones and a 28-byte reset, 23 give 5 and 21.
                // From 82 bytes on, the 64-byte array is the limit.
                const std::size_t randlen = std::min<std::size_t>(data.size() - 1 - NGTCP2_STATELESS_RESET_TOKENLEN - 1,
                                                                  sizeof(random));
                fill_random(random, randlen);
                const auto n = ngtcp2_pkt_write_stateless_reset(buffer.data(), buffer.size(), token, random, randlen);
                if (n > 0) queue_immediate(from, std::span(buffer.data(), static_cast<std::size_t>(n)));
            }
            return;
        }
        // The top bit of the first byte marks a long header, the only kind that carries a version.
        const bool long_header = (data[0] & 0x80) != 0;
        if (decoded == NGTCP2_ERR_VERSION_NEGOTIATION ||
            (decoded == 0 && long_header && !server_supports(vc.version))) {
            // With no list configured, offers version 1 and then the range of drafts the library
            // knows.
            std::vector<std::uint32_t> versions = config.server_versions;
            if (versions.empty()) {
                versions.push_back(NGTCP2_PROTO_VER_V1);
                for (std::uint32_t v = NGTCP2_PROTO_VER_DRAFT_MIN; v <= NGTCP2_PROTO_VER_DRAFT_MAX; ++v) {
                    versions.push_back(v);
                }
            }
            // The ids are swapped: the sender's source id becomes the destination of the answer.
            // The random byte fills the bits that the format leaves unused.
            const auto n = ngtcp2_pkt_write_version_negotiation(
                buffer.data(), buffer.size(), static_cast<std::uint8_t>(next_random()), vc.scid, vc.scidlen, vc.dcid,
                vc.dcidlen, versions.data(), versions.size());
            if (n > 0) queue_immediate(from, std::span(buffer.data(), static_cast<std::size_t>(n)));
            return;
        }
        if (decoded != 0) return;
        ngtcp2_pkt_hd hd{};
        // Packets that cannot start a connection, such as a stray short header packet, end here
        // without an answer.
        if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;

        ngtcp2_settings s = settings();
        ngtcp2_transport_params p = params();
        // The client compares this with the destination id it first used, so it must be the one
        // from before any Retry.
        p.original_dcid = hd.dcid;
        if (config.retry) {
            if (hd.token.len == 0) {
                // The server keeps nothing about this client: the token carries the original id,
                // bound to the client's address, the new id and the time. `conn` stays null, so
                // the repeated Initial with the token passes through here again.
                const ngtcp2_cid retry_scid = random_cid(kCidLen);
                std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
                const auto token_len = ngtcp2_crypto_generate_retry_token(token, static_secret.data(),
                                                                          static_secret.size(), hd.version, from.get(),
                                                                          from.length, &retry_scid, &hd.dcid, now);
                if (token_len < 0) return;
                const auto n = ngtcp2_crypto_write_retry(buffer.data(), buffer.size(), hd.version, &hd.scid,
                                                         &retry_scid, &hd.dcid, token,
                                                         static_cast<std::size_t>(token_len));
                if (n > 0) queue_immediate(from, std::span(buffer.data(), static_cast<std::size_t>(n)));
                return;
            }
            ngtcp2_cid original{};
            // Fails for another address, another destination id or a token older than 10 seconds;
            // the Initial is then dropped without an answer.
            if (ngtcp2_crypto_verify_retry_token(&original, hd.token.base, hd.token.len, static_secret.data(),
                                                 static_secret.size(), hd.version, from.get(), from.length, &hd.dcid,
                                                 10 * NGTCP2_SECONDS, now) != 0) {
                return;
            }
            // After a Retry the packet's destination id is the one the Retry gave out, so the
            // first id has to come from the token. The client checks both ids against what it saw.
            p.original_dcid = original;
            p.retry_scid = hd.dcid;
            p.retry_scid_present = 1;
            // With a token in its settings the library takes the client's address as validated,
            // which lifts its limit on how much it may send at first.
            s.token = hd.token;
        }
        const ngtcp2_cid scid = random_cid(kCidLen);
        p.stateless_reset_token_present = 1;
        // The first id's token travels in the transport parameters. Tokens of later ids are made
        // in the `get_new_connection_id` callback with the same secret.
        ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token, static_secret.data(),
                                                     static_secret.size(), &scid);
        // A server learns its client's address here; `write_close` later sends to it.
        remote = from;
        const ngtcp2_path path = path_of(local, remote);
        const ngtcp2_callbacks cb = callbacks();
        if (ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr, this) != 0) {
            // `handle_datagram` tells by the null pointer that no connection came of the datagram.
            conn = nullptr;
            return;
        }
        if (!setup_tls()) {
            // Sets `ended`, so that further datagrams are no longer routed and do not repeat the
            // failing setup.
            end("TLS setup failed");
            drop_connection();
        }
    }

    // Sends a CONNECTION_CLOSE for a library error and ends the connection.
    void fail(int liberr) {
        // The other side has closed. A draining connection must not send anything, so the reason
        // is only recorded.
        if (liberr == NGTCP2_ERR_DRAINING) {
            ngtcp2_connection_close_error error{};
            ngtcp2_conn_get_connection_close_error(conn, &error);
            end("closed by peer: " + std::to_string(error.error_code) + " " +
                std::string(reinterpret_cast<const char*>(error.reason), error.reasonlen));
            return;
        }
        // The cases from here to the closing check end, or have ended, without a CONNECTION_CLOSE
        // being sent.
        if (liberr == NGTCP2_ERR_IDLE_CLOSE) return end("idle timeout");
        if (liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT) return end("handshake timeout");
        if (liberr == NGTCP2_ERR_RECV_VERSION_NEGOTIATION) return end("version negotiation: no shared version");
        if (liberr == NGTCP2_ERR_DROP_CONN) return end("dropped");
        if (liberr == NGTCP2_ERR_CLOSING) return;
        ngtcp2_connection_close_error error{};
        // What remains is mapped to the QUIC transport error that fits the library's code, so the
        // other side learns why.
        ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
        write_close(error);
        end(std::string("error: ") + ngtcp2_strerror(liberr));
    }

    // Queues the close in `immediate`, from where `poll_transmit` sends it even after `ended` is
    // set. If the library writes no packet, nothing is queued and later packets draw no answer.
    void write_close(const ngtcp2_connection_close_error& error) {
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        const auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buffer.data(),
                                                          config.max_tx_udp_payload_size, &error, now);
        if (n > 0) {
            close_packet.assign(buffer.data(), buffer.data() + n);
            queue_immediate(remote, close_packet);
        }
    }

    // Called by the library with the stream's bytes in order and without gaps, so counting and
    // hashing can simply run along.
    void on_stream_data(std::int64_t id, std::uint32_t flags, std::span<const std::uint8_t> data) {
        StreamState& s = stream(id);
        s.view.received += data.size();
        if (config.hash) s.received_hash.update(data);
        if (config.keep_stream_data) s.unread.insert(s.unread.end(), data.begin(), data.end());
        const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
        if (fin) s.view.fin_received = true;
        // Gives the credit back at once, for the stream and below for the connection, as if the
        // data had been consumed. Without both calls the sender would stall when the first window
        // is used up.
        ngtcp2_conn_extend_max_stream_offset(conn, id, data.size());
        ngtcp2_conn_extend_max_offset(conn, data.size());
        // An echoing server answers on the bidirectional streams the client opened.
        if (config.echo && config.server && ngtcp2_is_bidi_stream(id) != 0 && (id & 1) == 0) queue(id, data, fin);
    }

    // Hashes the bytes as they are queued, not as they are written, so data sent again after a
    // refused 0-RTT attempt is not counted twice. A FIN once queued stays queued.
    void queue(std::int64_t id, std::span<const std::uint8_t> data, bool fin) {
        StreamState& s = stream(id);
        s.pending.append(data);
        if (config.hash) s.sent_hash.update(data);
        s.view.queued += data.size();
        s.fin_queued = s.fin_queued || fin;
    }

    void on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t length) {
        auto it = streams.find(id);
        if (it == streams.end()) return;
        it->second.view.acked += length;
        // Acknowledged bytes will not be read by the library again, so their chunks may go.
        it->second.pending.acked(offset, length);
    }

    // Makes pattern bytes for `s` while the part not yet written is short.
    void top_up(StreamState& s) {
        // Keeps long patterns out of memory: bytes are made only when less than one chunk is
        // waiting. Of 200000 bytes the first call makes 65536 and leaves 134464 to `generate`.
        if (s.generate == 0 || s.pending.end() - s.written >= kPatternChunk) return;
        const std::uint64_t count = std::min<std::uint64_t>(s.generate, kPatternChunk);
        pattern_.resize(count);
        // Continues from the buffer's end, so the values follow the stream offset however the work
        // is split into calls.
        for (std::uint64_t i = 0; i < count; ++i) pattern_[i] = pattern_byte(s.pending.end() + i);
        s.pending.append(pattern_);
        if (config.hash) s.sent_hash.update(pattern_);
        s.generate -= count;
    }

    // Fills one packet from several sources. The library answers `NGTCP2_ERR_WRITE_MORE` while the
    // packet has room, and the loop then offers the next piece. Returns the packet's size, 0 if
    // there is nothing that may be sent now, or a negative error.
    ngtcp2_ssize write_packet(ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi) {
        const std::size_t room = std::min(buffer.size(), ngtcp2_conn_get_max_tx_udp_payload_size(conn));
        // A stream blocked for the last packet may have got credit since, so each packet tries
        // them all afresh.
        for (auto& [id, s] : streams) s.blocked = false;
        // One datagram a packet, and stream data beside it: libngtcp2 0.12 arms no probe timer
        // for packets that carry DATAGRAM frames only, so a window full of them whose
        // acknowledgement is lost would wait for the idle timeout.
        bool datagram_written = false;
        for (;;) {
            if (!outgoing_datagrams.empty() && !datagram_written) {
                const std::vector<std::uint8_t>& next = outgoing_datagrams.front();
                ngtcp2_vec vec{const_cast<std::uint8_t*>(next.data()), next.size()};
                int accepted = 0;
                const auto n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buffer.data(), room, &accepted,
                                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, datagram_id++, &vec, 1,
                                                           now);
                // A datagram that was not accepted stays at the front of the queue for a later
                // packet.
                if (accepted != 0) {
                    outgoing_datagrams.pop_front();
                    datagram_written = true;
                }
                if (n == NGTCP2_ERR_WRITE_MORE) continue;
                return n;
            }
            StreamState* chosen = nullptr;
            std::int64_t chosen_id = -1;
            // The lowest id goes first and keeps its turn until it runs out of work or is blocked;
            // higher ids share what room is left.
            for (auto& [id, s] : streams) {
                if (s.has_work()) {
                    chosen = &s;
                    chosen_id = id;
                    break;
                }
            }
            ngtcp2_ssize consumed = -1;
            if (chosen == nullptr) {
                // Stream id -1 means no stream data. The call finishes a packet begun by earlier
                // rounds, or writes acknowledgements and other control frames if any are due.
                return ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buffer.data(), room, &consumed,
                                                 NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, now);
            }
            // Must come before `pending` is read, since it may add the bytes that are offered
            // next.
            top_up(*chosen);
            // Reaches at most to the end of one chunk; the next round of the loop offers the
            // following chunk.
            const std::span<const std::uint8_t> data = chosen->pending.from(chosen->written);
            ngtcp2_vec vec{const_cast<std::uint8_t*>(data.data()), data.size()};
            // FIN goes with the last bytes, so only when they are what this call offers.
            const bool fin = chosen->fin_queued && chosen->generate == 0 &&
                             chosen->written + data.size() == chosen->pending.end();
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            const auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buffer.data(), room, &consumed, flags,
                                                     chosen_id, &vec, 1, now);
            // Stays at -1 when no stream frame was written. 0 is a success too: a frame that
            // carries just the FIN.
            if (consumed >= 0) {
                chosen->written += static_cast<std::uint64_t>(consumed);
                // If the library took only part of the bytes, it left the FIN out, which is
                // therefore offered again with the rest.
                if (fin && chosen->written == chosen->pending.end()) chosen->fin_written = true;
            }
            if (n == NGTCP2_ERR_WRITE_MORE) {
                // The packet has room left for another stream; one that took nothing waits.
                if (consumed <= 0 && chosen->has_work()) chosen->blocked = true;
                // The packet is not finished, so the next round must follow with the same
                // `buffer`, `ps` and `pi`.
                continue;
            }
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                // No credit, or the sending side is closed or gone. Skipping the stream lets the
                // others use the packet; its data stays queued.
                chosen->blocked = true;
                continue;
            }
            return n;
        }
    }
};

// Wires the cryptography to ngtcp2's ready-made helpers and the events to `Impl`. The lambdas
// capture nothing, because the library takes plain function pointers; they get the object through
// the user pointer passed when the connection is created.
ngtcp2_callbacks Ngtcp2Peer::Impl::callbacks() {
    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    // Gets no user pointer, hence the object placed in `rand_ctx` by `settings`.
    cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx* ctx) {
        static_cast<Impl*>(ctx->native_handle)->fill_random(dest, len);
    };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len,
                                  void* user) -> int {
        auto* self = static_cast<Impl*>(user);
        *cid = self->random_cid(len);
        return ngtcp2_crypto_generate_stateless_reset_token(token, self->static_secret.data(),
                                                            self->static_secret.size(), cid) == 0
                   ? 0
                   : NGTCP2_ERR_CALLBACK_FAILURE;
    };
    // Counts the call and leaves the work to the library's helper. The first call is no real
    // update, which `stats` corrects.
    cb.update_key = [](ngtcp2_conn* conn, std::uint8_t* rx_secret, std::uint8_t* tx_secret,
                       ngtcp2_crypto_aead_ctx* rx_aead_ctx, std::uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_aead_ctx,
                       std::uint8_t* tx_iv, const std::uint8_t* current_rx_secret,
                       const std::uint8_t* current_tx_secret, std::size_t secretlen, void* user) -> int {
        ++static_cast<Impl*>(user)->counters.key_updates;
        return ngtcp2_crypto_update_key_cb(conn, rx_secret, tx_secret, rx_aead_ctx, rx_iv, tx_aead_ctx, tx_iv,
                                           current_rx_secret, current_tx_secret, secretlen, user);
    };
    cb.handshake_completed = [](ngtcp2_conn* conn, void* user) -> int {
        auto* self = static_cast<Impl*>(user);
        self->handshake_at = self->now;
        // The library learns that the server refused our 0-RTT data from us.
        if (!self->config.server && self->early_keys &&
            (gnutls_session_get_flags(self->tls) & GNUTLS_SFLAGS_EARLY_DATA) == 0) {
            // Makes the library drop the streams opened for early data and call
            // `early_data_rejected` below.
            return ngtcp2_conn_early_data_rejected(conn) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    };
    cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t /*offset*/,
                             const std::uint8_t* data, std::size_t len, void* user, void*) -> int {
        static_cast<Impl*>(user)->on_stream_data(id, flags, std::span(data, len));
        return 0;
    };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user,
                                     void*) -> int {
        static_cast<Impl*>(user)->on_acked(id, offset, len);
        return 0;
    };
    cb.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void*) -> int {
        // Also creates the entry if the reset is the first thing heard of the stream.
        static_cast<Impl*>(user)->stream(id).view.reset_code = code;
        return 0;
    };
    cb.recv_datagram = [](ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user) -> int {
        auto* self = static_cast<Impl*>(user);
        ++self->datagrams_received;
        if (self->config.keep_datagrams) self->received_datagrams.emplace_back(data, data + len);
        // An echo is only queued here; it leaves with a later `poll_transmit`.
        if (self->config.echo && self->config.server) self->outgoing_datagrams.emplace_back(data, data + len);
        return 0;
    };
    cb.recv_rx_key = [](ngtcp2_conn*, ngtcp2_crypto_level level, void* user) -> int {
        if (level == NGTCP2_CRYPTO_LEVEL_EARLY) static_cast<Impl*>(user)->early_keys = true;
        return 0;
    };
    // The 0-RTT key is a receiving key on the server and a sending key on the client, so one
    // handler serves both callbacks.
    cb.recv_tx_key = cb.recv_rx_key;
    cb.early_data_rejected = [](ngtcp2_conn*, void* user) -> int {
        // Just a note: `poll_transmit` reopens the streams once the handshake is complete and the
        // library is no longer inside a callback.
        static_cast<Impl*>(user)->early_data_rejected = true;
        return 0;
    };
    cb.recv_stateless_reset = [](ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) -> int {
        // Recorded at once, so that an `end` from `fail` for the same packet does not replace the
        // reason.
        static_cast<Impl*>(user)->end("reset by peer");
        return 0;
    };
    return cb;
}

Ngtcp2Peer::Ngtcp2Peer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Ngtcp2Peer::~Ngtcp2Peer() = default;

// A client's connection is made right here, and null is returned if that fails. A server gets its
// connection from the first acceptable Initial, and `remote` is then replaced by that datagram's
// sender.
std::unique_ptr<Ngtcp2Peer> Ngtcp2Peer::make(const Ngtcp2PeerConfig& config, const PeerAddress& local,
                                             const PeerAddress& remote, std::uint64_t now) {
    auto impl = std::make_unique<Impl>(config);
    impl->local = local;
    impl->remote = remote;
    impl->now = now;
    if (!config.server && !impl->start_client()) return nullptr;
    return std::unique_ptr<Ngtcp2Peer>(new Ngtcp2Peer(std::move(impl)));
}

// Counts any non-empty datagram, even one that is then dropped.
void Ngtcp2Peer::handle_datagram(std::uint64_t now, const PeerAddress& remote, std::span<const std::uint8_t> payload,
                                 std::uint8_t ecn) {
    Impl& s = *impl_;
    s.now = now;
    if (payload.empty()) return;
    ++s.counters.packets_received;
    s.counters.bytes_received += payload.size();
    bool fresh = false;
    if (s.conn == nullptr) {
        // A server whose connection failed to set up has `ended` filled in and takes no new one.
        if (s.config.server && s.ended.empty()) s.route_new(remote, payload);
        if (s.conn == nullptr) return;
        // The datagram that created the connection has not been read yet, so it goes on to
        // `ngtcp2_conn_read_pkt` below.
        fresh = true;
    }
    if (!s.ended.empty()) {
        // Closing: each packet from the peer draws our close once more.
        if (!s.close_packet.empty()) s.queue_immediate(s.remote, s.close_packet);
        return;
    }
    // Uses the address this datagram came from rather than the stored one, so the library notices
    // when the other side moves.
    const ngtcp2_path path = path_of(s.local, remote);
    ngtcp2_pkt_info pi{};
    pi.ecn = ecn;
    const int rv = ngtcp2_conn_read_pkt(s.conn, &path, &pi, payload.data(), payload.size(), now);
    if (rv != 0 && fresh) {
        // A connection made from an Initial that does not open (corrupted on the way, its
        // ids perhaps among the damage) would hold every later Initial to the wrong keys:
        // forget it, so the client's next Initial starts afresh.
        s.drop_connection();
        return;
    }
    // A packet to be discarded harms nothing and leaves the connection as it is; other errors end
    // it.
    if (rv != 0 && rv != NGTCP2_ERR_DISCARD_PKT) s.fail(rv);
}

// The time by which `handle_timeout` should be called, or nothing while there is no live
// connection or no deadline.
std::optional<std::uint64_t> Ngtcp2Peer::next_timeout() const {
    const Impl& s = *impl_;
    if (s.conn == nullptr || !s.ended.empty()) return std::nullopt;
    const std::uint64_t expiry = ngtcp2_conn_get_expiry(s.conn);
    if (expiry == UINT64_MAX) return std::nullopt;
    // The library's expiry includes its pacing instant, which only a written packet moves: a
    // connection held by its congestion window keeps reporting a pacing instant already
    // passed, however often its deadlines are handled and its write path is called. Such an
    // expiry has been served (handled, then a write found nothing), and the timers it hides
    // cannot be read on their own, so the driver is told to look again a little later rather
    // than at once, forever.
    if (s.expiry_handled_at && s.idle_write_at && *s.expiry_handled_at <= *s.idle_write_at &&
        expiry <= *s.expiry_handled_at) {
        // For example, an expiry of 5 ms handled at 6 ms, with an empty write at 6 ms, gives 7 ms
        // instead of 5 ms again. A written packet clears `idle_write_at`, and the library's own
        // expiry counts once more.
        return *s.idle_write_at + kServedExpiryRetry;
    }
    return expiry;
}

// Lets the library act on its deadlines, but sends nothing: probes and retransmissions leave with
// the `poll_transmit` calls that must follow.
void Ngtcp2Peer::handle_timeout(std::uint64_t now) {
    Impl& s = *impl_;
    s.now = now;
    if (s.conn == nullptr || !s.ended.empty()) return;
    ngtcp2_conn_stat before;
    ngtcp2_conn_get_conn_stat(s.conn, &before);
    const int rv = ngtcp2_conn_handle_expiry(s.conn, now);
    if (rv != 0) return s.fail(rv);
    // Set only on success. `next_timeout` compares it with the time of the next write that finds
    // nothing.
    s.expiry_handled_at = now;
    ngtcp2_conn_stat after;
    ngtcp2_conn_get_conn_stat(s.conn, &after);
    // The library sets its count back to 0 when acknowledgements arrive, so only increases are
    // added up.
    if (after.pto_count > before.pto_count) s.counters.ptos += after.pto_count - before.pto_count;
}

// Returns one datagram at a time; call it until it returns nothing.
std::optional<PeerDatagram> Ngtcp2Peer::poll_transmit(std::uint64_t now) {
    Impl& s = *impl_;
    s.now = now;
    // Comes before the checks on the connection, because Retry, Version Negotiation, resets and
    // closes must go out when there is none or it has ended.
    if (!s.immediate.empty()) {
        PeerDatagram out = std::move(s.immediate.front());
        s.immediate.pop_front();
        ++s.counters.packets_sent;
        s.counters.bytes_sent += out.payload.size();
        return out;
    }
    if (s.conn == nullptr || !s.ended.empty()) return std::nullopt;
    // Reopening comes before writing, so that this very packet can carry the repeated data under
    // the new keys.
    if (s.early_data_rejected && ngtcp2_conn_get_handshake_completed(s.conn) != 0) s.reopen_streams();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n = s.write_packet(ps, pi);
    if (n < 0) {
        s.fail(static_cast<int>(n));
        // `fail` may have queued a close. The nested call finds it in `immediate` and returns at
        // once, so it goes one level deep.
        if (!s.immediate.empty()) return poll_transmit(now);
        return std::nullopt;
    }
    if (n == 0) {
        // Tells `next_timeout` that a deadline handled up to now has been served.
        s.idle_write_at = now;
        return std::nullopt;
    }
    s.idle_write_at.reset();
    // Until its first RTT sample the library paces by its initial guess (333 ms), which holds a
    // handshake's next flight back by some 20 ms even on loopback: a client's Finished waits
    // that long after its Initial, a server's first answer that long after its flight. The
    // handshake is held by the anti-amplification limit and the congestion window anyway, so
    // pacing starts with the first sample (the bytes written before it count towards the
    // first interval then).
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(s.conn, &stat);
    // Moves the pacing instant on. `min_rtt` holds UINT64_MAX until there is a first sample.
    if (stat.min_rtt != UINT64_MAX) ngtcp2_conn_update_pkt_tx_time(s.conn, now);
    PeerDatagram out;
    // The destination comes from the library, because a packet can belong to another path than the
    // first one, as when a new address is probed.
    std::memcpy(&out.remote.storage, ps.path.remote.addr, ps.path.remote.addrlen);
    out.remote.length = ps.path.remote.addrlen;
    // Copied, since the next packet is written into the same buffer.
    out.payload.assign(s.buffer.data(), s.buffer.data() + n);
    out.ecn = static_cast<std::uint8_t>(pi.ecn);
    ++s.counters.packets_sent;
    s.counters.bytes_sent += out.payload.size();
    return out;
}

// Returns -1 without a connection or when the other side's stream limit is used up; the caller may
// try again after more streams are allowed.
std::int64_t Ngtcp2Peer::open_bidi_stream() {
    std::int64_t id = -1;
    if (impl_->conn == nullptr || ngtcp2_conn_open_bidi_stream(impl_->conn, &id, nullptr) != 0) return -1;
    // Creates the entry at once, so that `stream` and `stream_ids` know the stream before any data
    // moves.
    impl_->stream(id);
    return id;
}

std::int64_t Ngtcp2Peer::open_uni_stream() {
    std::int64_t id = -1;
    if (impl_->conn == nullptr || ngtcp2_conn_open_uni_stream(impl_->conn, &id, nullptr) != 0) return -1;
    impl_->stream(id);
    return id;
}

// Takes a copy and sends nothing yet. The id is not checked here; for a stream the library does
// not know, `write_packet` keeps skipping the data.
void Ngtcp2Peer::send(std::int64_t stream, std::span<const std::uint8_t> data, bool fin) {
    impl_->queue(stream, data, fin);
}

void Ngtcp2Peer::send_pattern(std::int64_t stream, std::uint64_t bytes, bool fin) {
    StreamState& s = impl_->stream(stream);
    // Notes just the number; `top_up` makes the bytes as packets need them. `queued` therefore
    // runs ahead of the sent hash, which covers the bytes made so far.
    s.generate += bytes;
    s.view.queued += bytes;
    s.fin_queued = s.fin_queued || fin;
}

void Ngtcp2Peer::send_datagram(std::span<const std::uint8_t> data) {
    // Kept until the library accepts it, and at most one goes into each packet.
    impl_->outgoing_datagrams.emplace_back(data.begin(), data.end());
}

void Ngtcp2Peer::reset_stream(std::int64_t stream, std::uint64_t app_error_code) {
    // Data still queued stays in the entry, but the library refuses it from now on and
    // `write_packet` passes the stream over.
    if (impl_->conn != nullptr) ngtcp2_conn_shutdown_stream_write(impl_->conn, stream, app_error_code);
}

void Ngtcp2Peer::stop_sending(std::int64_t stream, std::uint64_t app_error_code) {
    // Asks the other side to stop; bytes received before remain counted and readable.
    if (impl_->conn != nullptr) ngtcp2_conn_shutdown_stream_read(impl_->conn, stream, app_error_code);
}

// False without a connection, or when the library does not allow an update yet, for instance
// before the handshake is confirmed.
bool Ngtcp2Peer::initiate_key_update(std::uint64_t now) {
    impl_->now = now;
    return impl_->conn != nullptr && ngtcp2_conn_initiate_key_update(impl_->conn, now) == 0;
}

void Ngtcp2Peer::close(std::uint64_t app_error_code, std::string reason) {
    Impl& s = *impl_;
    if (s.conn == nullptr || !s.ended.empty()) return;
    ngtcp2_connection_close_error error{};
    ngtcp2_connection_close_error_set_application_error(
        &error, app_error_code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    // Only queues the packet, so the caller has to poll once more for the close to leave.
    s.write_close(error);
    s.end("closed locally: " + std::to_string(app_error_code) + " " + reason);
}

// Acts like a server that lost its state: no close is sent, and later short header packets draw a
// stateless reset. Streams, counters and the static secret stay.
void Ngtcp2Peer::forget() {
    impl_->drop_connection();
    impl_->forgotten = true;
}

std::optional<std::uint64_t> Ngtcp2Peer::handshake_completed_at() const noexcept { return impl_->handshake_at; }

const std::string& Ngtcp2Peer::ended() const noexcept { return impl_->ended; }

std::optional<std::uint64_t> Ngtcp2Peer::ended_at() const noexcept { return impl_->ended_at; }

std::optional<PeerResumption> Ngtcp2Peer::resumption() const { return impl_->resumption; }

// On a server, having the keys means that it accepted. On a client they only mean that it tried,
// so the answer stays false until the handshake is complete without a rejection. Also false once
// the connection is gone.
bool Ngtcp2Peer::early_data_accepted() const {
    const Impl& s = *impl_;
    if (s.conn == nullptr || s.tls == nullptr) return false;
    if (s.config.server) return s.early_keys;
    return s.early_keys && ngtcp2_conn_get_handshake_completed(s.conn) != 0 &&
           ngtcp2_conn_get_early_data_rejected(s.conn) == 0;
}

// GnuTLS allocates the key, so it is copied out and freed. Servers given the same key accept each
// other's tickets.
std::vector<std::uint8_t> Ngtcp2Peer::new_ticket_key() {
    gnutls_datum_t key{};
    gnutls_session_ticket_key_generate(&key);
    std::vector<std::uint8_t> out(key.data, key.data + key.size);
    gnutls_free(key.data);
    return out;
}

// Works for short headers only, where the destination id directly follows the first byte: with
// 18-byte ids a packet needs at least 19 bytes. Matches any id the connection has given out and
// still holds.
bool Ngtcp2Peer::addressed_to(std::span<const std::uint8_t> packet) const {
    if (impl_->conn == nullptr || packet.size() < 1 + kCidLen || (packet[0] & 0x80) != 0) return false;
    std::vector<ngtcp2_cid> ids(ngtcp2_conn_get_num_scid(impl_->conn));
    // The second call reports how many ids it really wrote, and the vector is cut to that.
    ids.resize(ngtcp2_conn_get_scid(impl_->conn, ids.data()));
    return std::any_of(ids.begin(), ids.end(), [&](const ngtcp2_cid& id) {
        return id.datalen == kCidLen && std::equal(id.data, id.data + kCidLen, packet.begin() + 1);
    });
}

// A copy of the address on the connection's current path, which may differ from the one given to
// `make` after the other side has moved.
std::optional<PeerAddress> Ngtcp2Peer::current_remote() const {
    if (impl_->conn == nullptr) return std::nullopt;
    const ngtcp2_path* path = ngtcp2_conn_get_path(impl_->conn);
    PeerAddress out;
    std::memcpy(&out.storage, path->remote.addr, path->remote.addrlen);
    out.length = path->remote.addrlen;
    return out;
}

// A snapshot, with digests over the bytes so far. Without `config.hash` nothing was fed in, and
// they are the digests of empty input.
std::optional<PeerStream> Ngtcp2Peer::stream(std::int64_t id) const {
    auto it = impl_->streams.find(id);
    if (it == impl_->streams.end()) return std::nullopt;
    PeerStream view = it->second.view;
    view.received_sha256 = it->second.received_hash.digest();
    view.sent_sha256 = it->second.sent_hash.digest();
    return view;
}

// The library reports the FIN along with the last bytes in order, so true means that the whole
// stream has arrived.
bool Ngtcp2Peer::stream_finished(std::int64_t id) const {
    const auto found = impl_->streams.find(id);
    return found != impl_->streams.end() && found->second.view.fin_received;
}

// In ascending order, with the streams of both sides.
std::vector<std::int64_t> Ngtcp2Peer::stream_ids() const {
    std::vector<std::int64_t> ids;
    for (const auto& [id, s] : impl_->streams) ids.push_back(id);
    return ids;
}

// The reference shows later arrivals too, and is empty unless `keep_datagrams` is set.
const std::vector<std::vector<std::uint8_t>>& Ngtcp2Peer::datagrams() const noexcept {
    return impl_->received_datagrams;
}

std::vector<std::vector<std::uint8_t>> Ngtcp2Peer::take_datagrams() {
    // Leaves an empty list behind, so each datagram is handed out once.
    return std::exchange(impl_->received_datagrams, {});
}

// Hands out what arrived since the last call. Empty for an unknown stream, and when
// `keep_stream_data` is off.
std::vector<std::uint8_t> Ngtcp2Peer::take_stream_data(std::int64_t id) {
    const auto found = impl_->streams.find(id);
    if (found == impl_->streams.end()) return {};
    return std::exchange(found->second.unread, {});
}

// Empty until the handshake has settled on a protocol, and again after the connection was dropped.
std::string Ngtcp2Peer::alpn() const {
    gnutls_datum_t selected{};
    if (impl_->tls == nullptr || gnutls_alpn_get_selected_protocol(impl_->tls, &selected) != 0) return {};
    return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
}

std::uint64_t Ngtcp2Peer::datagrams_received() const noexcept { return impl_->datagrams_received; }

PeerStats Ngtcp2Peer::stats() const {
    PeerStats out = impl_->counters;
    // The library derives the next phase's keys once as the handshake completes, and again at
    // each update: only the calls after the first are updates.
    out.key_updates = out.key_updates == 0 ? 0 : out.key_updates - 1;
    // Without a connection these fields keep the values they have in `counters`, while the traffic
    // counts remain correct after it is gone.
    if (impl_->conn != nullptr) {
        ngtcp2_conn_stat stat;
        ngtcp2_conn_get_conn_stat(impl_->conn, &stat);
        out.cwnd = stat.cwnd;
        out.smoothed_rtt_ns = stat.smoothed_rtt;
        out.max_udp_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(impl_->conn);
        out.version = ngtcp2_conn_get_negotiated_version(impl_->conn);
    }
    return out;
}

}  // namespace kestrune::testing
