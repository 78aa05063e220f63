#pragma once

// Two connected TCP sockets on loopback, for tests that run both ends of a connection on
// one io_context: the first connected, the second accepted.

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kestrune::testing {

inline std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> socket_pair(boost::asio::io_context& io) {
    namespace asio = boost::asio;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket connecting(io);
    connecting.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket accepted = acceptor.accept();
    return {std::move(connecting), std::move(accepted)};
}

}  // namespace kestrune::testing
