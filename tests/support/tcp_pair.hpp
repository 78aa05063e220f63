#pragma once

// Two connected TCP sockets on the loopback address, for tests of code over a real stream.

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kestrune::testing {

// The connecting socket first, the accepted one second.
inline std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> tcp_pair(boost::asio::io_context& io) {
    using boost::asio::ip::tcp;
    tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket connecting(io);
    connecting.connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept();
    return {std::move(connecting), std::move(accepted)};
}

}  // namespace kestrune::testing
