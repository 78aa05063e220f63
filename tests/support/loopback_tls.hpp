#pragma once

// The listening side of the loopback TLS servers that tests run: a certificate from a CA
// of their own, and a TCP acceptor on 127.0.0.1 on a port the system chose.

#include <cstdint>
#include <filesystem>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "support/test_pki.hpp"

namespace kestrune::testing {

// Issues `leaf` from a new CA, writes the CA's PEM to `ca_file` (a client trusts the
// server through it), loads the leaf and its key into `tls`, and opens `acceptor` on
// 127.0.0.1. Returns the port.
std::uint16_t listen_with_test_ca(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::ssl::context& tls,
                                  const std::filesystem::path& ca_file, const CertOptions& leaf);

}  // namespace kestrune::testing
