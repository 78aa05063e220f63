/*
 * Sets up a TLS server's identity and listening socket in one call, leaving the accept loop and
 * handshakes to the caller.
 */
#include "support/loopback_tls.hpp"

#include <string>

#include <boost/asio/buffer.hpp>

#include "support/temp_files.hpp"

namespace kestrune::testing {

std::uint16_t listen_with_test_ca(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::ssl::context& tls,
                                  const std::filesystem::path& ca_file, const CertOptions& leaf) {
    namespace asio = boost::asio;
    const TestCert ca = make_cert({.common_name = "test-server-ca", .is_ca = true});
    const TestCert issued = make_cert(leaf, &ca);
    write_file(ca_file, ca.cert_pem(), 0644);
    // Named strings, because asio::buffer only points at the text and does not own it.
    const std::string cert = issued.cert_pem();
    const std::string key = issued.key_pem();
    tls.use_certificate_chain(asio::buffer(cert));
    tls.use_private_key(asio::buffer(key), asio::ssl::context::pem);

    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    // Listening starts before the port is returned, so a client may connect at once and wait in
    // the backlog until the caller accepts.
    acceptor.listen();
    return acceptor.local_endpoint().port();
}

}  // namespace kestrune::testing
