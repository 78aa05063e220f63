/*
 * Runs one TLS 1.3 handshake for a QUIC connection through GnuTLS callbacks instead of a
 * transport. Peer bytes enter by read_handshake; while the library works on them, its callbacks
 * queue outgoing messages and collect secrets per level, and write_handshake drains the queue and
 * hands out keys as levels complete. Once the library has nothing left to do,
 * release_library_session copies the answers later calls need into settled_ and frees the rest.
 * From then on session_ and library_ are null, so code that touches either must first know the
 * session has not settled.
 */
#include "hallet_proto_tls/crypto/tls/tls_session.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include "common/logging/log.hpp"
#include "hallet_proto_tls/crypto/primitives.hpp"
#include "hallet_proto_tls/crypto/tls/log_target.hpp"
#include "hallet_proto_tls/crypto/tls/quic_client_config.hpp"
#include "hallet_proto_tls/crypto/tls/quic_server_config.hpp"
#include "hallet_proto_tls/crypto/tls/ticket_cache.hpp"

namespace hallet_proto_tls::crypto::tls {

namespace {

using transport_error::Code;
using transport_parameters::TransportParameters;

// Valid because init_common stores `this` before any callback can run. The stored pointer is raw,
// so a TlsSession must stay at one address, as the unique_ptr factories ensure.
TlsSession* owner(gnutls_session_t session) { return static_cast<TlsSession*>(gnutls_session_get_ptr(session)); }

std::span<const std::uint8_t> bytes_of(const void* data, std::size_t size) {
    return {static_cast<const std::uint8_t*>(data), size};
}

std::optional<CipherSuite> suite_of(gnutls_cipher_algorithm_t cipher) {
    // The cipher alone is enough, since among these TLS 1.3 suites each AEAD goes with one hash.
    // Before a suite is negotiated the default case gives nullopt.
    switch (cipher) {
        case GNUTLS_CIPHER_AES_128_GCM: return CipherSuite::Aes128GcmSha256;
        case GNUTLS_CIPHER_AES_256_GCM: return CipherSuite::Aes256GcmSha384;
        case GNUTLS_CIPHER_CHACHA20_POLY1305: return CipherSuite::Chacha20Poly1305Sha256;
        default: return std::nullopt;
    }
}

// The server's ticket key for connections offering `params`. A ticket carries no record of
// the limits a client remembers with it for 0-RTT, so each set of those limits gets a key of
// its own, derived from the configuration's key: a ticket issued under other limits (a server
// restarted with smaller ones) does not decrypt, and the client makes a full handshake instead
// of sending 0-RTT data the server could no longer take.
std::vector<std::uint8_t> ticket_key_for(const gnutls_datum_t& base, const TransportParameters& params) {
    std::vector<std::uint8_t> limits;
    // Eight big-endian bytes for each value, whatever its size, so two different sets of limits
    // cannot run together into the same input.
    const auto put = [&](std::uint64_t v) {
        for (int shift = 56; shift >= 0; shift -= 8) limits.push_back(static_cast<std::uint8_t>(v >> shift));
    };
    put(params.active_connection_id_limit.into_inner());
    put(params.initial_max_data.into_inner());
    put(params.initial_max_stream_data_bidi_local.into_inner());
    put(params.initial_max_stream_data_bidi_remote.into_inner());
    put(params.initial_max_stream_data_uni.into_inner());
    put(params.initial_max_streams_bidi.into_inner());
    put(params.initial_max_streams_uni.into_inner());
    // Shifted by one to tell an absent parameter (0) from a present one of value 0 (1).
    put(params.max_datagram_frame_size ? params.max_datagram_frame_size->into_inner() + 1 : 0);
    put(params.grease_quic_bit ? 1 : 0);
    const primitives::HmacSha256Key key(bytes_of(base.data, base.size));
    std::vector<std::uint8_t> out(base.size);
    std::array<std::uint8_t, 32> block{};
    limits.insert(limits.begin(), 0);
    // Each round signs the counter byte and the 72 bytes of limits with the base key, giving 32
    // bytes of output. A 64-byte base key would take two rounds, with counters 1 and 2; when the
    // size is no multiple of 32 the last block is cut short.
    for (std::size_t at = 0; at < out.size(); at += block.size()) {
        ++limits.front();  // the block counter
        key.sign(limits, block);
        std::copy_n(block.begin(), std::min(block.size(), out.size() - at),
                    out.begin() + static_cast<std::ptrdiff_t>(at));
    }
    std::fill(block.begin(), block.end(), 0);
    return out;
}

// The handshake never reads from or writes to a transport: every message goes through the
// QUIC callbacks. A read that reaches the transport finds nothing yet.
ssize_t no_transport_pull(gnutls_transport_ptr_t session, void*, std::size_t) {
    // init_common sets the session itself as the transport pointer, which is how it arrives here.
    // EAGAIN makes gnutls_handshake return a non-fatal error, which the callers take as a wait for
    // more peer data.
    gnutls_transport_set_errno(static_cast<gnutls_session_t>(session), EAGAIN);
    return -1;
}
ssize_t no_transport_push(gnutls_transport_ptr_t session, const void*, std::size_t) {
    gnutls_transport_set_errno(static_cast<gnutls_session_t>(session), EAGAIN);
    return -1;
}

std::mutex key_log_mutex;
KeyLogSink& key_log_sink() {
    // A local static is built on first use, so the sink does not depend on the order in which
    // globals are initialised.
    static KeyLogSink sink;
    return sink;
}

}  // namespace

void set_key_log_sink(KeyLogSink sink) {
    // An empty sink turns key logging off. The lock is the one on_key_log holds while it calls the
    // sink, so a sink must not call this function.
    std::lock_guard lock(key_log_mutex);
    key_log_sink() = std::move(sink);
}

TlsSession::TlsSession(Side side, TlsVersion version, const TransportParameters& params)
    : side_(side), version_(version) {
    util::BytesMut encoded;
    params.write(encoded);
    // Encoded ahead of the handshake because the extension callback, which runs inside the
    // library, just copies these bytes out.
    library_->local_transport_parameters.assign(encoded.span().begin(), encoded.span().end());
}

TlsSession::~TlsSession() {
    // Null once release_library_session has freed it. The configuration members are destroyed
    // after this body, so the priorities and credentials are still alive during the deinit.
    if (session_ != nullptr) gnutls_deinit(session_);
}

void TlsSession::init_common(unsigned flags, gnutls_priority_t priority, gnutls_certificate_credentials_t credentials) {
    // Non-blocking mode lets the handshake return to us whenever it waits for the peer. QUIC does
    // not use the EndOfEarlyData message (RFC 9001 section 8.3), hence the second flag.
    flags |= GNUTLS_NONBLOCK | GNUTLS_NO_END_OF_EARLY_DATA;
    if (gnutls_init(&session_, flags) < 0) KLOG_FATAL("cannot create a TLS session");
    gnutls_session_set_ptr(session_, this);
    if (gnutls_priority_set(session_, priority) < 0) KLOG_FATAL("cannot set the TLS priorities");
    if (gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials) < 0) {
        KLOG_FATAL("cannot set the TLS credentials");
    }
    gnutls_handshake_set_read_function(session_, &TlsSession::on_handshake_message);
    gnutls_handshake_set_secret_function(session_, &TlsSession::on_secret);
    gnutls_alert_set_read_function(session_, &TlsSession::on_alert);
    gnutls_session_set_keylog_function(session_, &TlsSession::on_key_log);
    gnutls_transport_set_ptr(session_, session_);
    gnutls_transport_set_pull_function(session_, &no_transport_pull);
    gnutls_transport_set_push_function(session_, &no_transport_push);
    // The client's parameters travel in the ClientHello and the server's in EncryptedExtensions.
    const unsigned extension_flags = GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE;
    if (gnutls_session_ext_register(session_, "quic_transport_parameters",
                                    version_row(version_).transport_parameters_extension, GNUTLS_EXT_TLS,
                                    &TlsSession::on_transport_parameters, &TlsSession::send_transport_parameters,
                                    nullptr, nullptr, nullptr, extension_flags) < 0) {
        KLOG_FATAL("cannot register the transport parameters extension");
    }
    // Some clients carry the parameters under the version-1 code point with the draft
    // versions too. A draft server also reads them there (its own code point wins) and answers
    // under the code point the client used; a client keeps to its version's own.
    const std::uint16_t v1_extension = version_row(TlsVersion::V1).transport_parameters_extension;
    // A version-1 server stops at the comparison, as the registration above already took that code
    // point.
    if (side_ == Side::Server && version_row(version_).transport_parameters_extension != v1_extension &&
        gnutls_session_ext_register(session_, "quic_transport_parameters_v1", v1_extension, GNUTLS_EXT_TLS,
                                    &TlsSession::on_v1_transport_parameters, &TlsSession::send_transport_parameters,
                                    nullptr, nullptr, nullptr, extension_flags) < 0) {
        KLOG_FATAL("cannot register the version-1 transport parameters extension");
    }
}

std::unique_ptr<TlsSession> TlsSession::client(std::shared_ptr<const QuicClientConfig> config, TlsVersion version,
                                               std::string server_name, const TransportParameters& params) {
    std::unique_ptr<TlsSession> self(new TlsSession(Side::Client, version, params));
    // Bound before the move below empties `config`; the object itself lives on through
    // client_config_.
    const QuicClientConfig& cfg = *config;
    self->client_config_ = std::move(config);
    LibraryState& library = *self->library_;
    library.server_name = std::move(server_name);

    // Taken before init_common because early data must be asked for when the library session is
    // created. Taking removes the ticket from the cache, so it is spent even if the library
    // refuses it further down.
    std::optional<CachedTicket> ticket = cfg.tickets().take(library.server_name);
    unsigned flags = GNUTLS_CLIENT;
    if (cfg.enable_early_data() && ticket) flags |= GNUTLS_ENABLE_EARLY_DATA;
    self->init_common(flags, cfg.credentials().priority(), cfg.credentials().certificates());

    const auto& alpn = cfg.credentials().alpn();
    if (!alpn.empty() &&
        gnutls_alpn_set_protocols(self->session_, alpn.data(), static_cast<unsigned>(alpn.size()), 0) < 0) {
        KLOG_FATAL("cannot set the ALPN protocols");
    }
    const auto kind = classify_server_name(library.server_name);
    // An IP literal is not sent, since the server name extension carries DNS names alone.
    if (cfg.send_server_name() && kind == ServerNameKind::Dns) {
        gnutls_server_name_set(self->session_, GNUTLS_NAME_DNS, library.server_name.data(), library.server_name.size());
    }
    // The library keeps the pointer to the name and not a copy, so library_ must outlive the
    // library session.
    if (cfg.verify_server()) {
        // Chain, validity and name (or IP address) are checked inside the handshake, so a
        // failure is an alert the server sees too.
        gnutls_session_set_verify_cert(self->session_, library.server_name.c_str(), 0);
    }
    gnutls_handshake_set_hook_function(self->session_, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST,
                                       &TlsSession::on_new_session_ticket);
    if (ticket) {
        if (gnutls_session_set_data(self->session_, ticket->session_data.data(), ticket->session_data.size()) == 0) {
            // Needed by early_crypto, as no suite is negotiated yet when 0-RTT keys are wanted.
            // The remembered parameters stand in for the server's own until those arrive; see
            // transport_parameters().
            self->early_suite_ = ticket->suite;
            if (cfg.enable_early_data()) {
                library.resumption_transport_parameters = std::move(ticket->server_transport_parameters);
            }
        } else {
            KLOG_DEBUG("a cached ticket could not be used");
        }
    }
    // Writes the ClientHello (and installs the 0-RTT secret when resuming).
    const int rc = gnutls_handshake(self->session_);
    // The usual result here is a non-fatal "again": the ClientHello is queued and no answer has
    // come.
    if (rc < 0 && gnutls_error_is_fatal(rc)) KLOG_FATAL("cannot start the TLS handshake: {}", gnutls_strerror(rc));
    return self;
}

std::unique_ptr<TlsSession> TlsSession::server(std::shared_ptr<const QuicServerConfig> config, TlsVersion version,
                                               const TransportParameters& params) {
    std::unique_ptr<TlsSession> self(new TlsSession(Side::Server, version, params));
    const QuicServerConfig& cfg = *config;
    self->server_config_ = std::move(config);
    const bool early_data = cfg.max_early_data() > 0;
    self->init_common(GNUTLS_SERVER | (early_data ? GNUTLS_ENABLE_EARLY_DATA : 0), cfg.credentials().priority(),
                      cfg.credentials().certificates());
    const auto& alpn = cfg.credentials().alpn();
    // Unlike the client, the server applies its own order of protocols and fails the handshake
    // when the peer shares none of them. An empty list skips the call and with it that demand.
    if (!alpn.empty() && gnutls_alpn_set_protocols(self->session_, alpn.data(), static_cast<unsigned>(alpn.size()),
                                                   GNUTLS_ALPN_SERVER_PRECEDENCE | GNUTLS_ALPN_MANDATORY) < 0) {
        KLOG_FATAL("cannot set the ALPN protocols");
    }
    std::vector<std::uint8_t>& key = self->library_->ticket_key;
    // Derived from the limits this connection offers, so a ticket opens on another connection of
    // the same configuration just when the limits are equal.
    key = ticket_key_for(cfg.ticket_key(), params);
    const gnutls_datum_t ticket_key{key.data(), static_cast<unsigned>(key.size())};
    if (gnutls_session_ticket_enable_server(self->session_, &ticket_key) < 0) {
        KLOG_FATAL("cannot enable session tickets");
    }
    // The anti-replay store exists under this same condition, so anti_replay() must not be reached
    // without it.
    if (early_data) {
        gnutls_record_set_max_early_data_size(self->session_, cfg.max_early_data());
        cfg.anti_replay().enable(self->session_);
    }
    return self;
}

int TlsSession::on_handshake_message(gnutls_session_t session, gnutls_record_encryption_level_t level,
                                     gnutls_handshake_description_t type, const void* data, std::size_t size) {
    // QUIC carries no ChangeCipherSpec, so the message is dropped and reported as handled.
    if (type == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) return 0;
    TlsSession* self = owner(session);
    Level ours = kInitial;
    switch (level) {
        case GNUTLS_ENCRYPTION_LEVEL_INITIAL: ours = kInitial; break;
        case GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE: ours = kHandshake; break;
        case GNUTLS_ENCRYPTION_LEVEL_APPLICATION: ours = kApplication; break;
        case GNUTLS_ENCRYPTION_LEVEL_EARLY: return -1;  // nothing is sent with 0-RTT keys in QUIC
    }
    auto bytes = bytes_of(data, size);
    // Appended, since the library may produce several messages of one level before write_handshake
    // collects them.
    std::vector<std::uint8_t>& outgoing = self->library_->outgoing[ours];
    outgoing.insert(outgoing.end(), bytes.begin(), bytes.end());
    return 0;
}

int TlsSession::on_secret(gnutls_session_t session, gnutls_record_encryption_level_t level, const void* read,
                          const void* write, std::size_t size) {
    TlsSession* self = owner(session);
    // The early secret stays out of library_->secrets: 0-RTT is not a step of write_level_, and
    // early_crypto may be asked for it after library_ is gone.
    if (level == GNUTLS_ENCRYPTION_LEVEL_EARLY) {
        // A client has the write secret, a server the read one.
        self->early_secret_.emplace(bytes_of(read != nullptr ? read : write, size));
        return 0;
    }
    Level ours = level == GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE ? kHandshake : kApplication;
    // The line above maps any level but Handshake to kApplication, so an unknown one must be
    // turned away here before `ours` is used.
    if (level != GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE && level != GNUTLS_ENCRYPTION_LEVEL_APPLICATION) return -1;
    if (read != nullptr) {
        self->library_->secrets[ours].read.emplace(bytes_of(read, size));
        // This is the one place that advances the read level. on_derived_secret stores secrets
        // sooner but leaves it alone, because the library still expects data at the old level
        // until it installs the new secret.
        self->read_level_ = ours;
    }
    if (write != nullptr) self->library_->secrets[ours].write.emplace(bytes_of(write, size));
    return 0;
}

int TlsSession::on_alert(gnutls_session_t session, gnutls_record_encryption_level_t, gnutls_alert_level_t,
                         gnutls_alert_description_t description) {
    TlsSession* self = owner(session);
    // The first alert is kept, so a later one cannot replace the cause that fail() reports.
    if (!self->alert_) self->alert_ = static_cast<std::uint8_t>(description);
    return 0;
}

int TlsSession::on_transport_parameters(gnutls_session_t session, const unsigned char* data, std::size_t size) {
    // Overwrites whatever the version-1 callback may have stored, while that one yields to an
    // existing value: the version's own code point wins in either order. The bytes are stored
    // undecoded.
    owner(session)->peer_transport_parameters_.emplace(data, data + size);
    return 0;
}

int TlsSession::on_v1_transport_parameters(gnutls_session_t session, const unsigned char* data, std::size_t size) {
    auto& params = owner(session)->peer_transport_parameters_;
    if (!params) params.emplace(data, data + size);  // the version's own code point wins
    return 0;
}

int TlsSession::send_transport_parameters(gnutls_session_t session, gnutls_buffer_t out) {
    const auto& params = owner(session)->library_->local_transport_parameters;
    if (gnutls_buffer_append_data(out, params.data(), params.size()) < 0) return GNUTLS_E_MEMORY_ERROR;
    return static_cast<int>(params.size());
}

int TlsSession::on_key_log(gnutls_session_t session, const char* label, const gnutls_datum_t* secret) {
    // Must run before the sink is checked: this callback also feeds the session its traffic
    // secrets, so a return above it would leave the keys dependent on logging being on.
    owner(session)->on_derived_secret(label, std::span<const std::uint8_t>(secret->data, secret->size));
    // Held through the call of the sink, so lines from concurrent sessions do not mix and the sink
    // cannot be replaced while it runs.
    std::lock_guard lock(key_log_mutex);
    if (!key_log_sink()) return 0;
    gnutls_datum_t client_random{};
    gnutls_datum_t server_random{};
    gnutls_session_get_random(session, &client_random, &server_random);
    // One line is the label, the client random and the secret, the last two in hex with single
    // spaces between. The server random is fetched along with the other but not written.
    std::string line(label);
    line += ' ';
    util::append_hex(line, std::span<const std::uint8_t>(client_random.data, client_random.size));
    line += ' ';
    util::append_hex(line, std::span<const std::uint8_t>(secret->data, secret->size));
    key_log_sink()(line);
    return 0;
}

void TlsSession::on_derived_secret(std::string_view label, std::span<const std::uint8_t> secret) {
    // Both traffic secrets of a level are derived together, but the library installs a
    // client's Handshake write secret only after the server's Finished when it offered
    // early data, and a server's 1-RTT read secret only after the client's Finished. The
    // connection needs both halves of a level's keys at once (a client must open the
    // server's Handshake packets before it can finish), so the secrets are taken as they
    // are derived; the installation callback still decides the level received data is
    // read at.
    struct Derived {
        std::string_view label;
        Level level;
        Side writer;
    };
    // Kept outside library_ so that export_keying_material still works after the library session
    // is released.
    if (label == "EXPORTER_SECRET") {
        exporter_secret_.emplace(secret);
        return;
    }
    static constexpr Derived kDerived[] = {
        {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", kHandshake, Side::Client},
        {"SERVER_HANDSHAKE_TRAFFIC_SECRET", kHandshake, Side::Server},
        {"CLIENT_TRAFFIC_SECRET_0", kApplication, Side::Client},
        {"SERVER_TRAFFIC_SECRET_0", kApplication, Side::Server},
    };
    // A label that matches no row is ignored, as it names no secret needed here.
    for (const Derived& derived : kDerived) {
        if (derived.label != label) continue;
        // The side that writes with a secret decides its half: on a client,
        // SERVER_HANDSHAKE_TRAFFIC_SECRET has the other side as writer and becomes the read
        // secret.
        LevelSecrets& secrets = library_->secrets[derived.level];
        (derived.writer == side_ ? secrets.write : secrets.read).emplace(secret);
    }
}

int TlsSession::on_new_session_ticket(gnutls_session_t session, unsigned, unsigned, unsigned incoming,
                                      const gnutls_datum_t*) {
    // Sets a flag and no more, because the library session cannot be freed from inside its own
    // callback. read_handshake acts on it once the library has returned.
    if (incoming != 0) owner(session)->ticket_received_ = true;
    return 0;
}

transport_error::Error TlsSession::fail(int rc) {
    failed_ = true;
    // The library names the alert its error calls for; it reaches us through on_alert.
    if (!alert_) (void)gnutls_alert_send_appropriate(session_, rc);
    // QUIC reports a TLS alert as 0x0100 plus its number, so handshake_failure (40) is error
    // 0x0128. Without an alert the error becomes a plain protocol violation.
    if (alert_) return transport_error::Error(Code::crypto(*alert_), gnutls_strerror(rc));
    return transport_error::Error(Code::PROTOCOL_VIOLATION, fmt::format("TLS error: {}", gnutls_strerror(rc)));
}

std::expected<bool, transport_error::Error> TlsSession::read_handshake(std::span<const std::uint8_t> data) {
    // A failure is final: further data is refused without reaching the library.
    if (failed_)
        return std::unexpected(transport_error::Error(Code::PROTOCOL_VIOLATION, "TLS error: the handshake failed"));
    // Indexed by Level, so the order must stay Initial, Handshake, Application.
    static constexpr gnutls_record_encryption_level_t kLibraryLevel[] = {
        GNUTLS_ENCRYPTION_LEVEL_INITIAL, GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE, GNUTLS_ENCRYPTION_LEVEL_APPLICATION};
    // Runs before the library sees the bytes. During the handshake both flags are false and just
    // message lengths are checked; afterwards a client may receive tickets alone and a server
    // nothing at all.
    switch (framing_[read_level_].accept(data, !handshaking_ && side_ == Side::Client,
                                         !handshaking_ && side_ == Side::Server)) {
        case Framing::Verdict::Ok: break;
        case Framing::Verdict::TooLong:
            failed_ = true;
            return std::unexpected(transport_error::Error(Code::crypto(GNUTLS_A_DECODE_ERROR),
                                                          "a handshake message longer than any the handshake sends"));
        case Framing::Verdict::Unexpected:
            failed_ = true;
            return std::unexpected(transport_error::Error(Code::crypto(GNUTLS_A_UNEXPECTED_MESSAGE),
                                                          "a handshake message after the handshake"));
    }
    // A client that let its library session go drops the tickets that follow the one it
    // cached: they were framed and checked above, and the first one is enough to resume.
    if (!data.empty() && session_ != nullptr) {
        // After the handshake this call is also where a ticket gets processed, which sets
        // ticket_received_ through the hook.
        const int rc = gnutls_handshake_write(session_, kLibraryLevel[read_level_], data.data(), data.size());
        if (rc < 0 && gnutls_error_is_fatal(rc)) return std::unexpected(fail(rc));
    }
    if (handshaking_) {
        // Zero means finished. A non-fatal error means the library waits for more from the peer,
        // and the next call resumes from there.
        const int rc = gnutls_handshake(session_);
        if (rc == 0) {
            handshaking_ = false;
        } else if (gnutls_error_is_fatal(rc)) {
            return std::unexpected(fail(rc));
        }
    } else if (ticket_received_) {
        // If the ticket cannot be stored, the library session stays so that a later ticket can be
        // tried. It also stays while got_handshake_data_ is unset, as the code below still has to
        // query it.
        ticket_received_ = false;
        // With a ticket cached, all a client may still receive is more tickets: the library's
        // session state, several KiB a connection, has nothing more to do.
        if (remember_ticket() && got_handshake_data_) release_library_session();
    }

    // Also keeps a settled session away from the library calls below: each path that releases it
    // requires this flag first.
    if (got_handshake_data_) return false;
    gnutls_datum_t protocol{};
    // True is returned once, at the first call where handshake_data() has something to tell: a
    // chosen protocol, a finished handshake or, on a server, the name the client asked for.
    bool ready = !handshaking_ || gnutls_alpn_get_selected_protocol(session_, &protocol) == 0;
    if (!ready && side_ == Side::Server) {
        char name[256];
        std::size_t name_size = sizeof(name);
        unsigned type = 0;
        ready = gnutls_server_name_get(session_, name, &name_size, &type, 0) == 0;
    }
    if (!ready) return false;
    got_handshake_data_ = true;
    return true;
}

// Follows message boundaries across calls, since CRYPTO data may be split anywhere. A message
// starts with one type byte and three length bytes; header collects these four and body_left
// counts what remains. Header 0b 00 01 00 announces 256 bytes: if a 100-byte chunk starts with it,
// 96 are body and 160 are still due at the next call.
TlsSession::Framing::Verdict TlsSession::Framing::accept(std::span<const std::uint8_t> data, bool tickets_only,
                                                         bool nothing) {
    while (!data.empty()) {
        if (body_left > 0) {
            const std::size_t n = std::min(body_left, data.size());
            body_left -= n;
            data = data.subspan(n);
            continue;
        }
        header[header_len++] = data.front();
        data = data.subspan(1);
        // The type is judged on its first byte, when header_len is 1, without waiting for the rest
        // of the message. With `nothing` set a single byte is already too much.
        if (nothing || (tickets_only && header_len == 1 && header[0] != GNUTLS_HANDSHAKE_NEW_SESSION_TICKET)) {
            return Verdict::Unexpected;
        }
        if (header_len < header.size()) continue;
        header_len = 0;
        body_left = (std::size_t{header[1]} << 16) | (std::size_t{header[2]} << 8) | header[3];
        // Checked as soon as the header is whole, so the chunk completing an oversized
        // announcement is not passed on to the library.
        if (body_left > kMaxHandshakeMessage) return Verdict::TooLong;
    }
    return Verdict::Ok;
}

bool TlsSession::remember_ticket() {
    // The server's parameters are a condition because a later connection must keep its 0-RTT data
    // within them.
    if (side_ != Side::Client || !peer_transport_parameters_) return false;
    const auto suite = negotiated_suite();
    if (!suite) return false;
    gnutls_datum_t blob{};
    // The library allocates the blob, so it is copied into the ticket and then given back with
    // gnutls_free.
    if (gnutls_session_get_data2(session_, &blob) < 0) return false;
    CachedTicket ticket{std::vector<std::uint8_t>(blob.data, blob.data + blob.size), *peer_transport_parameters_,
                        *suite};
    gnutls_free(blob.data);
    client_config_->tickets().insert(library_->server_name, std::move(ticket));
    return true;
}

// Drains the current level, then moves up one if the secrets of the next are ready. The keys
// returned belong to that next level, so the bytes just written still go out under the old ones,
// and the caller asks again for the rest. On a server the calls can yield the ServerHello with
// Handshake keys, then the Handshake flight with 1-RTT keys, then application-level messages with
// no keys.
std::optional<Keys> TlsSession::write_handshake(util::BytesMut& out) {
    if (!library_) return std::nullopt;  // settled: every flight went out before
    auto& pending = library_->outgoing[write_level_];
    out.put(pending);
    pending = std::vector<std::uint8_t>();  // a handshake flight's storage (a certificate chain) is not kept for the
                                            // connection's life
    if (write_level_ == kApplication) {
        // A server's last flight (its session tickets) is out: its client may send no
        // handshake message after its Finished, so the library has nothing more to do.
        if (side_ == Side::Server && session_ != nullptr && !handshaking_ && !failed_ && got_handshake_data_) {
            release_library_session();
        }
        return std::nullopt;
    }
    const Level next = static_cast<Level>(write_level_ + 1);
    LevelSecrets& level_secrets = library_->secrets[next];
    // Keys are handed out as a pair, so one half alone has to wait.
    if (!level_secrets.complete()) return std::nullopt;
    Secrets secrets = secrets_of(level_secrets);
    write_level_ = next;
    Keys keys = secrets.keys();
    // The keys returned are generation 0 and next_secrets_ holds generation 1, ready for the first
    // key update.
    if (next == kApplication) next_secrets_ = secrets.next();
    level_secrets = LevelSecrets{};  // ours to keep no longer
    return keys;
}

Secrets TlsSession::secrets_of(const LevelSecrets& secrets) const {
    const auto suite = negotiated_suite();
    // Both halves must be present, as they are dereferenced unchecked; write_handshake tests
    // complete() before it calls.
    if (!suite) KLOG_FATAL("traffic secrets without a negotiated cipher suite");
    return Secrets{*suite, *secrets.write, *secrets.read};
}

std::optional<KeyPair<std::unique_ptr<PacketKey>>> TlsSession::next_1rtt_keys() {
    // Empty until write_handshake has given out the 1-RTT keys. Afterwards each call consumes a
    // generation: the first returns 1 and stores 2, so a caller must not drop a result it still
    // needs.
    if (!next_secrets_) return std::nullopt;
    auto keys = next_secrets_->packet_keys();
    next_secrets_ = next_secrets_->next();
    return keys;
}

std::optional<EarlyKeys> TlsSession::early_crypto() const {
    if (!early_secret_) return std::nullopt;
    // A resuming client takes the suite remembered with its ticket, since the server has not
    // answered yet. On a server early_suite_ is unset and the negotiated suite applies.
    const auto suite = early_suite_ ? early_suite_ : negotiated_suite();
    if (!suite) return std::nullopt;
    return EarlyKeys{header_key(*suite, early_secret_->bytes()), packet_key(*suite, early_secret_->bytes())};
}

std::optional<bool> TlsSession::early_data_accepted() const {
    if (side_ != Side::Client) return std::nullopt;
    if (settled_) return settled_->early_data_accepted;
    // The flag is clear until the server's acceptance has been processed, so an early false can
    // still turn true.
    return library_early_data_accepted();
}

bool TlsSession::library_early_data_accepted() const {
    return (gnutls_session_get_flags(session_) & GNUTLS_SFLAGS_EARLY_DATA) != 0;
}

// Call it after the handshake, with got_handshake_data_ set. Everything read from the library is
// copied into settled_ before the deinit, and library_ goes last because the session refers to the
// server name held there. The exporter secret, the next 1-RTT secrets and the peer's transport
// parameters are members of their own and survive.
void TlsSession::release_library_session() {
    const auto suite = negotiated_suite();
    if (!suite) KLOG_FATAL("a finished handshake without a negotiated cipher suite");
    settled_.emplace(Settled{library_handshake_data(), *suite, library_peer_chain(),
                             side_ == Side::Client && library_early_data_accepted()});
    gnutls_deinit(session_);
    session_ = nullptr;
    library_.reset();
}

void TlsSession::end_ticket_wait() {
    // Lets a client stop waiting for a ticket and free the library session. A repeated call does
    // nothing, as session_ is null by then.
    if (side_ == Side::Client && session_ != nullptr && !handshaking_ && !failed_ && got_handshake_data_) {
        release_library_session();
    }
}

std::optional<std::any> TlsSession::handshake_data() const {
    if (!got_handshake_data_) return std::nullopt;
    // The any holds a HandshakeData on both paths, so callers need not know whether the session
    // has settled.
    if (settled_) return std::any(settled_->data);
    return std::any(library_handshake_data());
}

HandshakeData TlsSession::library_handshake_data() const {
    HandshakeData data;
    gnutls_datum_t protocol{};
    // The protocol and the certificates below lie in memory of the library session, so they are
    // copied to outlast it.
    if (gnutls_alpn_get_selected_protocol(session_, &protocol) == 0) {
        data.protocol.emplace(protocol.data, protocol.data + protocol.size);
    }
    data.resumed = gnutls_session_is_resumed(session_) != 0;
    if (side_ == Side::Server) {
        char name[256];
        std::size_t name_size = sizeof(name);
        unsigned type = 0;
        // name_size goes in as the buffer's capacity and comes back as the name's length.
        if (gnutls_server_name_get(session_, name, &name_size, &type, 0) == 0 && type == GNUTLS_NAME_DNS) {
            data.server_name.emplace(name, name_size);
        }
    }
    return data;
}

std::optional<std::any> TlsSession::peer_identity() const {
    auto chain = settled_ ? settled_->peer_chain : library_peer_chain();
    if (!chain) return std::nullopt;
    return std::any(std::move(*chain));
}

std::optional<std::vector<std::vector<std::uint8_t>>> TlsSession::library_peer_chain() const {
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session_, &count);
    // No certificates is an ordinary outcome, as on a server whose client presented none, and not
    // an error.
    if (certs == nullptr || count == 0) return std::nullopt;
    std::vector<std::vector<std::uint8_t>> chain;
    chain.reserve(count);
    for (unsigned i = 0; i < count; ++i) chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
    return chain;
}

std::expected<std::optional<TransportParameters>, transport_error::Error> TlsSession::transport_parameters() const {
    const std::optional<std::vector<std::uint8_t>>* encoded = &peer_transport_parameters_;
    // Parameters received in this connection take precedence; those remembered with the ticket
    // serve a client that sends 0-RTT before the server's arrive.
    if (!*encoded && library_) encoded = &library_->resumption_transport_parameters;
    if (!*encoded) return std::nullopt;
    // Decoding happens here on each call, so malformed parameters surface as this function's error
    // and not as a failure inside the handshake callback.
    auto params = TransportParameters::read(side_, **encoded);
    if (!params) return std::unexpected(transport_parameters::to_transport_error(params.error()));
    return std::optional<TransportParameters>(std::move(*params));
}

Keys TlsSession::initial_keys(std::span<const std::uint8_t> dst_cid, Side side) const {
    return tls::initial_keys(version_, dst_cid, side);
}

bool TlsSession::is_valid_retry(std::span<const std::uint8_t> original_dst_cid, std::span<const std::uint8_t> header,
                                std::span<const std::uint8_t> payload) const {
    return primitives::is_valid_retry(version_, original_dst_cid, header, payload);
}

std::optional<CipherSuite> TlsSession::negotiated_suite() const {
    // Must be tested first, because a settled session has no library session to ask.
    if (settled_) return settled_->suite;
    return suite_of(gnutls_cipher_get(session_));
}

bool TlsSession::leaves_key_updates_to_peer() const {
    // For ChaCha20-Poly1305 the confidentiality limit lies beyond the number of packets a
    // connection can send (RFC 9001 section 6.6), so it does not call for key updates of our own.
    return got_handshake_data_ && negotiated_suite() == CipherSuite::Chacha20Poly1305Sha256;
}

std::expected<void, ExportKeyingMaterialError> TlsSession::export_keying_material(
    std::span<std::uint8_t> output, std::span<const std::uint8_t> label, std::span<const std::uint8_t> context) const {
    // Refused until the handshake has finished, and for an empty output.
    if (output.empty() || handshaking_) return std::unexpected(ExportKeyingMaterialError{});
    // Both routes must give the same bytes for the same label and context, since the session may
    // settle between two calls. This one computes the export from the saved exporter secret.
    if (settled_) {
        const std::string_view text(reinterpret_cast<const char*>(label.data()), label.size());
        if (!exporter_secret_ ||
            !tls::export_keying_material(settled_->suite, *exporter_secret_, text, context, output))
            return std::unexpected(ExportKeyingMaterialError{});
        return {};
    }
    // While the library session lives, it does the derivation itself. In TLS 1.3 an empty context
    // gives the same output as none.
    const int rc = gnutls_prf_rfc5705(session_, label.size(), reinterpret_cast<const char*>(label.data()),
                                      context.size(), reinterpret_cast<const char*>(context.data()), output.size(),
                                      reinterpret_cast<char*>(output.data()));
    if (rc < 0) return std::unexpected(ExportKeyingMaterialError{});
    return {};
}

}  // namespace hallet_proto_tls::crypto::tls
