#pragma once

// One connection's TLS 1.3 handshake over the TLS library's QUIC interface. The library
// runs only the handshake: it hands over the handshake messages it wants sent, each at its
// encryption level, and the traffic secrets of every level; this session turns the secrets
// into our packet and header keys and queues the messages so that `write_handshake` yields
// all bytes of a level before the keys of the next one. Received CRYPTO data goes in
// through `read_handshake`, at the highest level whose receive secret is installed (the
// connection feeds a space's data only once it can open that space's packets).

#include <algorithm>
#include <any>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gnutls/gnutls.h>

#include "hallet_proto/shared.hpp"
#include "hallet_proto/transport_error.hpp"
#include "hallet_proto/transport_parameters.hpp"
#include "hallet_proto/util/bytes.hpp"
#include "hallet_proto_tls/crypto/core_names.hpp"
#include "hallet_proto_tls/crypto/tls/key_schedule.hpp"
#include "hallet_proto_tls/crypto/versions.hpp"

namespace hallet_proto_tls::crypto::tls {

class QuicClientConfig;
class QuicServerConfig;
struct CachedTicket;

// What the application learns from the handshake once the peer's first flight is read.
struct HandshakeData {
    std::optional<std::vector<std::uint8_t>> protocol;  // the negotiated ALPN protocol
    std::optional<std::string> server_name;             // the client's SNI; server side only
    bool resumed = false;                               // the session of a ticket was resumed
};

// Receives the sessions' traffic secrets as key-log lines ("LABEL client_random secret", hex),
// for tests that must read what the sessions protect. There is none by default, and the
// library's own key log (named by the environment) is never written.
using KeyLogSink = std::function<void(std::string_view line)>;
// Process-wide; an empty sink turns the logging off.
void set_key_log_sink(KeyLogSink sink);

class TlsSession final : public Session {
public:
    ~TlsSession() override;
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // A client session with its ClientHello queued; `server_name` is already known to be a
    // DNS name or an IP literal.
    [[nodiscard]] static std::unique_ptr<TlsSession> client(std::shared_ptr<const QuicClientConfig> config,
                                                            TlsVersion version, std::string server_name,
                                                            const transport_parameters::TransportParameters& params);
    [[nodiscard]] static std::unique_ptr<TlsSession> server(std::shared_ptr<const QuicServerConfig> config,
                                                            TlsVersion version,
                                                            const transport_parameters::TransportParameters& params);

    [[nodiscard]] Side side() const { return side_; }
    [[nodiscard]] TlsVersion version() const { return version_; }

    // The Initial keys of `side` for the client's first destination CID, in this session's version.
    [[nodiscard]] Keys initial_keys(std::span<const std::uint8_t> dst_cid, Side side) const override;
    // Absent until the peer's first flight has been read (see read_handshake).
    [[nodiscard]] std::optional<std::any> handshake_data() const override;
    // The peer's certificates, end-entity first, as DER.
    [[nodiscard]] std::optional<std::any> peer_identity() const override;
    // The 0-RTT keys, one direction: sending on a client, receiving on a server.
    [[nodiscard]] std::optional<EarlyKeys> early_crypto() const override;
    // Client only: whether the server took our early data.
    [[nodiscard]] std::optional<bool> early_data_accepted() const override;
    [[nodiscard]] bool is_handshaking() const override { return handshaking_; }
    // ChaCha20-Poly1305 connections never start a key update themselves (they follow the peer's).
    [[nodiscard]] bool leaves_key_updates_to_peer() const override;

    // Feeds received CRYPTO data. True exactly once: when the peer's first flight became
    // readable (ALPN known, the server name known on a server, or the handshake done). A
    // failure is CRYPTO_ERROR (0x100 + the alert) when the library has an alert to send,
    // PROTOCOL_VIOLATION otherwise.
    [[nodiscard]] std::expected<bool, transport_error::Error> read_handshake(
        std::span<const std::uint8_t> data) override;
    // The peer's transport parameters; absent until its extension arrived (a peer that
    // sends none leaves them absent: the caller decides what that means). Before that, a
    // client that offers 0-RTT gets those remembered with its ticket: 0-RTT data must stay
    // within them.
    [[nodiscard]] std::expected<std::optional<transport_parameters::TransportParameters>, transport_error::Error>
    transport_parameters() const override;
    // Appends the handshake bytes of the current level; returns the keys of the next level
    // when the handshake has moved on to it (then call again for that level's bytes).
    [[nodiscard]] std::optional<Keys> write_handshake(util::BytesMut& out) override;
    // The next generation of 1-RTT packet keys; absent before the 1-RTT keys exist.
    [[nodiscard]] std::optional<KeyPair<std::unique_ptr<PacketKey>>> next_1rtt_keys() override;
    // Whether a Retry's payload (token and tag) carries the tag for `original_dst_cid`.
    [[nodiscard]] bool is_valid_retry(std::span<const std::uint8_t> original_dst_cid,
                                      std::span<const std::uint8_t> header,
                                      std::span<const std::uint8_t> payload) const override;
    [[nodiscard]] std::expected<void, ExportKeyingMaterialError> export_keying_material(
        std::span<std::uint8_t> output, std::span<const std::uint8_t> label,
        std::span<const std::uint8_t> context) const override;
    // Lets the library's session state go on a client whose handshake is done and that has
    // cached no ticket (one that has, let it go then).
    void end_ticket_wait() override;

    // The negotiated cipher suite; none before the ServerHello.
    [[nodiscard]] std::optional<CipherSuite> negotiated_suite() const;
    // Whether the library's session state is still held: a server lets it go once its
    // handshake is done and its last flight handed out, a client once it has cached a ticket
    // or its wait for one ended.
    [[nodiscard]] bool holds_library_session() const { return session_ != nullptr; }

private:
    // The handshake's encryption levels as CRYPTO data sees them (no handshake message is
    // ever sent with 0-RTT keys: the EndOfEarlyData message is suppressed).
    enum Level : std::uint8_t { kInitial = 0, kHandshake = 1, kApplication = 2, kLevels = 3 };

    // Walks the framing of received handshake messages (1-byte type, 3-byte length) so
    // that a declared length beyond any real message fails at once (the library would
    // otherwise keep buffering, waiting for the rest), and so that after the handshake
    // only a server's session tickets get through: QUIC has no TLS KeyUpdate and no
    // post-handshake authentication.
    struct Framing {
        enum class Verdict : std::uint8_t { Ok, TooLong, Unexpected };
        std::array<std::uint8_t, 4> header{};
        std::size_t header_len = 0;
        std::size_t body_left = 0;
        [[nodiscard]] Verdict accept(std::span<const std::uint8_t> data, bool tickets_only, bool nothing);
    };
    static constexpr std::size_t kMaxHandshakeMessage = 64 * 1024;

    struct LevelSecrets {
        std::optional<Secret> read;
        std::optional<Secret> write;
        [[nodiscard]] bool complete() const { return read && write; }
    };

    TlsSession(Side side, TlsVersion version, const transport_parameters::TransportParameters& params);

    void init_common(unsigned flags, gnutls_priority_t priority, gnutls_certificate_credentials_t credentials);
    [[nodiscard]] transport_error::Error fail(int rc);
    [[nodiscard]] Secrets secrets_of(const LevelSecrets& secrets) const;
    [[nodiscard]] bool remember_ticket();
    [[nodiscard]] HandshakeData library_handshake_data() const;
    [[nodiscard]] std::optional<std::vector<std::vector<std::uint8_t>>> library_peer_chain() const;
    [[nodiscard]] bool library_early_data_accepted() const;
    void release_library_session();

    static int on_handshake_message(gnutls_session_t session, gnutls_record_encryption_level_t level,
                                    gnutls_handshake_description_t type, const void* data, std::size_t size);
    static int on_secret(gnutls_session_t session, gnutls_record_encryption_level_t level, const void* read,
                         const void* write, std::size_t size);
    static int on_alert(gnutls_session_t session, gnutls_record_encryption_level_t level,
                        gnutls_alert_level_t alert_level, gnutls_alert_description_t description);
    static int on_transport_parameters(gnutls_session_t session, const unsigned char* data, std::size_t size);
    static int on_v1_transport_parameters(gnutls_session_t session, const unsigned char* data, std::size_t size);
    static int send_transport_parameters(gnutls_session_t session, gnutls_buffer_t out);
    static int on_key_log(gnutls_session_t session, const char* label, const gnutls_datum_t* secret);
    void on_derived_secret(std::string_view label, std::span<const std::uint8_t> secret);
    static int on_new_session_ticket(gnutls_session_t session, unsigned type, unsigned when, unsigned incoming,
                                     const gnutls_datum_t* message);

    // What serves only while the library's session state is held: what the library asks
    // for, and the handshake's flights and secrets on their way to the connection. It goes
    // with the library's session, so a settled connection keeps half the record.
    struct LibraryState {
        LibraryState() = default;
        LibraryState(const LibraryState&) = delete;
        LibraryState& operator=(const LibraryState&) = delete;
        ~LibraryState() { std::fill(ticket_key.begin(), ticket_key.end(), 0); }

        std::string server_name;               // client: the name the ticket is cached under
        std::vector<std::uint8_t> ticket_key;  // server: the key of this session's limits
        std::vector<std::uint8_t> local_transport_parameters;
        std::optional<std::vector<std::uint8_t>> resumption_transport_parameters;
        std::array<std::vector<std::uint8_t>, kLevels> outgoing;  // handshake bytes per level
        std::array<LevelSecrets, kLevels> secrets;
    };

    Side side_;
    TlsVersion version_;
    gnutls_session_t session_ = nullptr;
    std::unique_ptr<LibraryState> library_ = std::make_unique<LibraryState>();
    std::shared_ptr<const QuicClientConfig> client_config_;
    std::shared_ptr<const QuicServerConfig> server_config_;

    std::optional<std::vector<std::uint8_t>> peer_transport_parameters_;

    std::array<Framing, kLevels> framing_;
    std::optional<Secret> early_secret_;
    std::optional<CipherSuite> early_suite_;  // the suite of the session being resumed
    Level write_level_ = kInitial;            // the level whose bytes write_handshake hands out
    Level read_level_ = kInitial;             // the level received CRYPTO data is read at
    std::optional<Secrets> next_secrets_;     // the 1-RTT secrets of the next key phase
    std::optional<Secret> exporter_secret_;

    // What the session answers from once the library's session state is gone.
    struct Settled {
        HandshakeData data;
        CipherSuite suite;
        std::optional<std::vector<std::vector<std::uint8_t>>> peer_chain;
        bool early_data_accepted = false;  // client only
    };
    std::optional<Settled> settled_;

    std::optional<std::uint8_t> alert_;
    bool handshaking_ = true;
    bool got_handshake_data_ = false;
    bool ticket_received_ = false;
    bool failed_ = false;
};

}  // namespace hallet_proto_tls::crypto::tls
