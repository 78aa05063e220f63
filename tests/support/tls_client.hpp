#pragma once

// A TLS client on a blocking loopback socket, for tests that speak raw HTTP/1.1 to the
// gateway: the gateway's certificate is not checked, and a read gives up after 5 s
// without a byte.

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "support/tcp_connect.hpp"

namespace kestrune::testing {

class TlsClient {
public:
    explicit TlsClient(std::uint16_t port) : fd_(connect_loopback(port)) {
        if (fd_ < 0) return;
        const timeval wait{.tv_sec = 5, .tv_usec = 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        SSL_set_fd(ssl_.get(), fd_);
        shaken_ = SSL_connect(ssl_.get()) == 1;
    }
    ~TlsClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    [[nodiscard]] bool connected() const { return fd_ >= 0; }
    bool send(std::string_view text) {
        return shaken_ && SSL_write(ssl_.get(), text.data(), static_cast<int>(text.size())) > 0;
    }
    // What arrives until the text holds `until` (with none, until the peer ends).
    std::string read(std::string_view until = {}) {
        std::string reply;
        std::array<char, 4096> buffer{};
        while (until.empty() || !reply.contains(until)) {
            const int n = SSL_read(ssl_.get(), buffer.data(), static_cast<int>(buffer.size()));
            if (n <= 0) {
                // A read that gave up waiting is no end of the connection; a close, with
                // or without the TLS close alert, is.
                const int waited = errno;
                const int error = SSL_get_error(ssl_.get(), n);
                peer_ended_ = error != SSL_ERROR_WANT_READ &&
                              !(error == SSL_ERROR_SYSCALL && (waited == EAGAIN || waited == EWOULDBLOCK));
                break;
            }
            reply.append(buffer.data(), static_cast<std::size_t>(n));
        }
        return reply;
    }
    // Whether the last read ended because the peer closed the connection.
    [[nodiscard]] bool peer_ended() const { return peer_ended_; }

private:
    int fd_;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_{SSL_CTX_new(TLS_client_method()), SSL_CTX_free};
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{SSL_new(context_.get()), SSL_free};
    bool shaken_ = false;
    bool peer_ended_ = false;
};

}  // namespace kestrune::testing
