/*
 * Runs both ends of a loopback TLS connection in one test process. The server accepts on its own
 * thread, one connection at a time, while the client handshake runs on the caller's thread. The
 * hello callback runs inside SSL_accept, so a handshake that fails later is still recorded; a
 * client certificate is stored once the handshake completes. Both records sit behind one mutex and
 * the getters return copies. The server writes its reply after storing the certificate, so a
 * client that has read the reply can ask for it.
 */
#pragma once

// Loopback TLS peers for the builder tests: a server on 127.0.0.1 that records what
// each ClientHello carried (server name, signature_algorithms) and the client
// certificate it received, and a client handshake over a built client context. Also the
// resolver section the client builder tests read their settings from.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "common/config/config.hpp"
#include "common/tls/openssl_util.hpp"
#include "common/tls/tls_builders.hpp"

namespace kestrune::testing {

// A resolver section with the TLS client settings given; the section's other fields keep
// their defaults.
inline common::config::ResolverConfig client_section(std::optional<std::filesystem::path> ca_file,
                                                     std::vector<common::config::CipherSuite> suites,
                                                     std::optional<common::config::IdentityCertificatePath> identity,
                                                     std::vector<common::config::TlsVersion> versions, bool strict) {
    common::config::ResolverConfig section;
    section.ca_file = std::move(ca_file);
    section.ciphers_tls = std::move(suites);
    section.identity_certificate_path = std::move(identity);
    section.supported_tls_versions = std::move(versions);
    section.tls_strict = strict;
    return section;
}

// server_name stays empty when the extension is absent or its lengths do not fit; the schemes keep
// the order the client sent.
struct ClientHelloSeen {
    std::optional<std::string> server_name;
    std::vector<std::uint16_t> signature_schemes;
};

// The context's callback and the thread both hold this object's address, so it cannot be copied or
// moved. Give each server its own context: a second server on the same one would replace the
// callback argument and receive the hellos of both.
class TlsTestServer {
public:
    // Serves with `ctx` (a reference is taken).
    explicit TlsTestServer(SSL_CTX* ctx) : ctx_(ctx) {
        SSL_CTX_up_ref(ctx_);
        SSL_CTX_set_client_hello_cb(ctx_, &TlsTestServer::on_client_hello, this);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last and in the body: the loop reads listener_, and mutex_ and the records are
        // declared after thread_, so a start in the initializer list would come before they exist.
        thread_ = std::thread([this] { serve(); });
    }
    ~TlsTestServer() {
        // Set before the shutdown that wakes accept4, so the loop sees it and returns. The join
        // then precedes the close and the free, because the loop uses the listener and the context
        // until it ends.
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        SSL_CTX_free(ctx_);
    }
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::vector<ClientHelloSeen> hellos() const {
        std::lock_guard guard(mutex_);
        return hellos_;
    }
    // The subject of the client certificate of the last completed handshake.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> last_client_certificate() const {
        std::lock_guard guard(mutex_);
        return client_certificate_;
    }

    // Asks every client for a certificate (accepting any).
    static void request_client_certificate(SSL_CTX* ctx) {
        // A client that sends no certificate fails the handshake. Call this before clients
        // connect, since SSL_new copies the verify settings from the context.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                           [](int, X509_STORE_CTX*) { return 1; });
    }

private:
    static int on_client_hello(SSL* ssl, int*, void* arg) {
        auto* self = static_cast<TlsTestServer*>(arg);
        ClientHelloSeen seen;
        const unsigned char* data = nullptr;
        std::size_t length = 0;
        // The extension holds a 2-byte list length, a type byte, a 2-byte name length and the
        // name. For "a.test" it is 11 bytes, 00 09 00 00 06 and six letters: name_length is 6, and
        // 5 + 6 fits in 11.
        if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &data, &length) == 1 && length > 5) {
            const std::size_t name_length = (std::size_t{data[3]} << 8) | data[4];
            if (5 + name_length <= length)
                seen.server_name = std::string(reinterpret_cast<const char*>(data + 5), name_length);
        }
        if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_signature_algorithms, &data, &length) == 1 && length >= 2) {
            // Skips the 2-byte list length, then reads big-endian pairs: 00 04 04 03 08 04 gives
            // 0x0403 and 0x0804. The bound i + 1 < length drops an odd last byte.
            for (std::size_t i = 2; i + 1 < length; i += 2)
                seen.signature_schemes.push_back(static_cast<std::uint16_t>((data[i] << 8) | data[i + 1]));
        }
        std::lock_guard guard(self->mutex_);
        self->hellos_.push_back(std::move(seen));
        return SSL_CLIENT_HELLO_SUCCESS;
    }

    void serve() {
        while (!stop_) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stop_) return;
                continue;
            }
            // Without a limit, a client that connects and stays silent would block the loop, and
            // with it the destructor's join.
            timeval timeout{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                // Null when the client sent no certificate, which leaves the value of an earlier
                // connection in place. Otherwise the reference is ours to free, and the entire
                // certificate is stored as DER.
                if (X509* peer = SSL_get1_peer_certificate(ssl)) {
                    unsigned char* der = nullptr;
                    const int len = i2d_X509(peer, &der);
                    std::lock_guard guard(mutex_);
                    client_certificate_ = std::vector<std::uint8_t>(der, der + len);
                    OPENSSL_free(der);
                    X509_free(peer);
                }
                SSL_write(ssl, "ok", 2);
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            // The error queue belongs to the thread, so what a failed handshake leaves there would
            // otherwise mix with the next connection's errors.
            ERR_clear_error();
            ::close(fd);
        }
    }

    SSL_CTX* ctx_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<ClientHelloSeen> hellos_;
    std::optional<std::vector<std::uint8_t>> client_certificate_;
};

// A plain server context with the given certificate and key.
inline common::tls::SslCtxPtr server_context(X509* cert, EVP_PKEY* key) {
    common::tls::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(ctx.get(), cert);
    SSL_CTX_use_PrivateKey(ctx.get(), key);
    return ctx;
}

// The cipher, version and resumed fields are filled only when ok is true.
struct HandshakeResult {
    bool ok = false;
    std::string error;  // the verification result or the library's error text
    std::string cipher;
    std::string version;
    bool resumed = false;  // a session kept from an earlier connection was resumed
};

// Connects to 127.0.0.1:port and runs a client handshake for `host`.
// When `read_reply`, waits for the server's two-byte reply.
inline HandshakeResult client_handshake(const common::tls::ClientTlsContext& context, std::uint16_t port,
                                        const std::string& host, bool read_reply = true) {
    ::signal(SIGPIPE, SIG_IGN);  // a peer that is already gone must not end the test program
    HandshakeResult result;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        result.error = "connect failed";
        return result;
    }
    SSL* ssl = SSL_new(context.context().native_handle());
    if (auto prepared = context.prepare_connection(ssl, host); !prepared) {
        result.error = prepared.error().alternate();
    } else {
        SSL_set_fd(ssl, fd);
        result.ok = SSL_connect(ssl) == 1;
        if (result.ok) {
            result.cipher = SSL_get_cipher_name(ssl);
            result.version = SSL_get_version(ssl);
            result.resumed = SSL_session_reused(ssl) == 1;
            // In TLS 1.3 SSL_connect can return before the server has checked the client
            // certificate, so ok speaks for the client's side alone. Reading the reply waits for
            // the server to finish, and also takes in session tickets sent ahead of it.
            char buffer[2];
            if (read_reply) SSL_read(ssl, buffer, 2);
            SSL_shutdown(ssl);
        } else if (const long verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
            result.error = X509_verify_cert_error_string(verify);
        }
        const auto queued = common::tls::drain_openssl_errors("");
        // The queued text is used only when neither the preparation nor the certificate
        // verification gave a reason.
        if (result.error.empty()) result.error = queued;
    }
    SSL_free(ssl);
    ::close(fd);
    return result;
}

}  // namespace kestrune::testing
