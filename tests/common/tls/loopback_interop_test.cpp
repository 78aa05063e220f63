// One command shows the TCP flavour working with an independent client:
//   ctest --test-dir build/asan -R TlsLoopbackInterop -V
// It generates the self-signed pair in a temporary directory, serves it on 127.0.0.1
// through asio's TLS stream, and runs `openssl s_client` once per configured suite.

#include <atomic>
#include <iostream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "common/tls/cert_files.hpp"
#include "common/tls/cipher_suites.hpp"
#include "common/tls/self_signed/self_signed.hpp"
#include "common/tls/tls_builders.hpp"
#include "support/test_pki.hpp"
#include "support/tls_test_peer.hpp"

namespace kestrune::common::tls {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Accepts connections on 127.0.0.1 and completes a TLS handshake on each with asio.
class AsioTlsServer {
public:
    // The acceptor is bound and listening before the thread starts, so a client may connect as
    // soon as the constructor returns. Port 0 lets the system choose a free port, which port()
    // reads back. The thread starts in the body, once the other members are initialised, and
    // serves one connection at a time with blocking calls, so io_ needs no run().
    explicit AsioTlsServer(std::shared_ptr<asio::ssl::context> context)
        : context_(std::move(context)), acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                boost::system::error_code ec;
                tcp::socket socket(io_);
                acceptor_.accept(socket, ec);
                if (ec || stop_) continue;
                asio::ssl::stream<tcp::socket> stream(std::move(socket), *context_);
                stream.handshake(asio::ssl::stream_base::server, ec);
                if (!ec) {
                    asio::write(stream, asio::buffer("ok", 2), ec);
                    // Sends the closing alert and then waits for the peer's, so this blocks until
                    // the client answers or closes its socket.
                    stream.shutdown(ec);
                }
            }
        });
    }
    ~AsioTlsServer() {
        // accept() blocks with no timeout, so stop_ is set first and a throwaway connection then
        // wakes it. In the other order the thread could test stop_ too early and block in accept()
        // again, and join() would not return.
        stop_ = true;
        boost::system::error_code ec;
        tcp::socket wake(io_);
        wake.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    // Declared ahead of acceptor_, which is built on it and has to be destroyed first.
    asio::io_context io_;
    std::shared_ptr<asio::ssl::context> context_;
    tcp::acceptor acceptor_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string asn1_time(const ASN1_TIME* time) {
    BIO* bio = BIO_new(BIO_s_mem());
    ASN1_TIME_print(bio, time);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own buffer, which has no terminating zero, so the text is copied
    // by length before BIO_free releases it.
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
}

TEST(TlsLoopbackInterop, ServesTheGeneratedPairToTheOpensslClient) {
    const auto openssl = testing::openssl_binary();
    if (!openssl) GTEST_SKIP() << "no openssl binary";
    testing::TempDir dir;
    const auto cert_path = dir / "identity/cert.pem";
    const auto key_path = dir / "identity/key.pem";
    auto environment = self_signed::Environment::system();
    // The pair is made for localhost whatever this machine is called, since the client below
    // checks that name.
    environment.host_name = [] { return std::optional<std::string>("localhost"); };
    ASSERT_TRUE(self_signed::generate_self_signed_certificate_blocking(cert_path, key_path, environment));

    std::cout << fmt::format("certificate file {:o}, key file {:o}, directory {:o}\n", testing::file_mode(cert_path),
                             testing::file_mode(key_path), testing::file_mode(dir / "identity"));
    auto certs = load_certs(cert_path);
    ASSERT_TRUE(certs && certs->size() == 1);
    auto cert = parse_certificate(certs->front());
    ASSERT_TRUE(cert);
    std::cout << "notBefore " << asn1_time(X509_get0_notBefore(cert->get())) << ", notAfter "
              << asn1_time(X509_get0_notAfter(cert->get())) << "\n";
    const auto shown = testing::run_command(*openssl + " x509 -noout -ext subjectAltName -in " + cert_path.string());
    std::cout << shown.output;
    EXPECT_NE(shown.output.find("DNS:localhost"), std::string::npos);

    using enum config::CipherSuite;
    config::GatewayConfig gateway;
    gateway.ciphers_tls = {Tls13Aes256GcmSha384,          Tls13Aes128GcmSha256,
                           Tls13Chacha20Poly1305Sha256,   EcdheEcdsaWithAes256GcmSha384,
                           EcdheEcdsaWithAes128GcmSha256, EcdheEcdsaWithChacha20Poly1305Sha256};
    gateway.identity_certificate_path = {cert_path, key_path};
    gateway.supported_tls_versions = {config::TlsVersion::Tls12, config::TlsVersion::Tls13};
    auto context = ServerTlsConfigBuilder(config::tls_server_config(gateway)).build();
    ASSERT_TRUE(context) << context.error().alternate();
    AsioTlsServer server(*context);
    for (auto suite : gateway.ciphers_tls) {
        const std::string openssl_name(cipher_suite_info(suite).openssl_name);
        // openssl takes TLS 1.3 suites through -ciphersuites and older ones through -cipher.
        // Pinning the version and offering a single suite leaves the server no other choice.
        const auto args = config::is_tls13(suite) ? "-tls1_3 -ciphersuites " + openssl_name
                                                  : "-tls1_2 -cipher " + openssl_name;
        // Reading from /dev/null makes s_client end by itself instead of waiting for input. It
        // offers h2 so that the missing ALPN answer is the server's doing.
        const auto result = testing::run_command(
            fmt::format("{} s_client -connect 127.0.0.1:{} {} -alpn h2 </dev/null", *openssl, server.port(), args));
        // The marker is 12 characters long. In "New, TLSv1.3, Cipher is TLS_AES_256_GCM_SHA384" it
        // stands at 12, the name starts at 24 and the line ends at 46, so 46 - 12 - 12 gives its
        // 22 characters. Without the marker the name stays empty and the comparison below fails
        // with the full output.
        const auto at = result.output.find(", Cipher is ");
        const auto negotiated = at == std::string::npos
                                    ? ""
                                    : result.output.substr(at + 12, result.output.find('\n', at) - at - 12);
        const bool no_alpn = result.output.find("No ALPN negotiated") != std::string::npos;
        std::cout << fmt::format("{}: negotiated {}{}\n", config::config_name(suite), negotiated,
                                 no_alpn ? ", No ALPN negotiated" : "");
        EXPECT_EQ(negotiated, openssl_name) << result.output;
        EXPECT_TRUE(no_alpn) << result.output;
    }

    // Our own strict client trusts the pair through a CA file and checks the name.
    tls_root_certs::SystemRootTlsCertificates roots(cert_path);  // a CA file still needs initialised roots
    ASSERT_TRUE(roots.init());
    // The self-signed certificate serves as its own CA file.
    const auto resolver = testing::client_section(cert_path, gateway.ciphers_tls, std::nullopt,
                                                  {config::TlsVersion::Tls13}, true);
    auto client = ClientTlsConfigBuilder(config::tls_client_config(resolver), std::nullopt, roots).build();
    ASSERT_TRUE(client) << client.error().alternate();
    asio::io_context io;
    // Declared after server, so it is destroyed first: closing this socket ends the server's wait
    // in shutdown(), without which the destructor's join() would hang.
    asio::ssl::stream<tcp::socket> stream(io, (*client)->context());
    // The name has to be in place before the handshake, which is when the certificate is judged
    // against it.
    ASSERT_TRUE((*client)->prepare_connection(stream.native_handle(), "localhost"));
    stream.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), server.port()));
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::client, ec);
    EXPECT_FALSE(ec) << ec.message();
    std::cout << "asio client: "
              << (ec ? ec.message() : std::string("verified localhost, ") + SSL_get_cipher_name(stream.native_handle()))
              << "\n";
}

}  // namespace
}  // namespace kestrune::common::tls
