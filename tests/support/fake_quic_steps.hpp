#pragma once

// A peer's steps on one stream of the in-memory QUIC connections (support/fake_quic.hpp),
// each run to its end on the test's io_context, then everything that became ready run too.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "support/fake_quic.hpp"
#include "support/run_async.hpp"

namespace kestrune::testing::fake_quic {

using Halves = std::pair<StreamReader, StreamWriter>;

// One stream through a relay: the client opens it towards the gateway's client leg, the
// gateway opens its counterpart towards the server. The four ends, in that order: client,
// gateway's client end, gateway's server end, server.
struct RelayedStream {
    Halves client;
    Halves gateway_client;
    Halves gateway_server;
    Halves server;
};

inline RelayedStream open_relayed_stream(boost::asio::io_context& io, const Connection& client,
                                         const Connection& gateway_client, const Connection& gateway_server,
                                         const Connection& server) {
    auto opened = run_async(io,
                            [](Connection from_client, Connection at_gateway, Connection from_gateway,
                               Connection at_server) -> boost::asio::awaitable<std::vector<Halves>> {
                                std::vector<Halves> ends;
                                ends.push_back(std::move(*co_await from_client.connect_stream()));
                                ends.push_back(std::move(*co_await at_gateway.accept_stream()));
                                ends.push_back(std::move(*co_await from_gateway.connect_stream()));
                                ends.push_back(std::move(*co_await at_server.accept_stream()));
                                co_return ends;
                            }(client, gateway_client, gateway_server, server));
    return RelayedStream{std::move(opened[0]), std::move(opened[1]), std::move(opened[2]), std::move(opened[3])};
}

// Writes all of `text`; false when the stream refused it.
inline bool write_text(boost::asio::io_context& io, Halves& end, const std::string& text) {
    const bool written = run_async(io, [](StreamWriter& writer, std::string bytes) -> boost::asio::awaitable<bool> {
        std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        while (!rest.empty()) {
            auto taken = co_await quic::transport::write_buffer(writer, rest);
            if (!taken) co_return false;
            rest = rest.subspan(*taken);
        }
        co_return true;
    }(end.second, text));
    run_ready(io);
    return written;
}

inline void finish_stream(boost::asio::io_context& io, Halves& end) {
    end.second.finish();
    run_ready(io);
}

// Exactly `n` bytes as text, or "ERROR " and the failure's log form.
inline std::string read_text(boost::asio::io_context& io, Halves& end, std::size_t n) {
    return run_async(io, [](StreamReader& reader, std::size_t size) -> boost::asio::awaitable<std::string> {
        std::string text(size, '\0');
        auto read = co_await reader.read_exact(std::span(reinterpret_cast<std::uint8_t*>(text.data()), size));
        co_return read ? text : "ERROR " + read.error().error().log_form();
    }(end.first, n));
}

// How the stream towards `end` goes on: "DATA", "FIN", "RESET <code>" or "ERROR".
inline std::string read_end(boost::asio::io_context& io, Halves& end) {
    return run_async(io, [](StreamReader& reader) -> boost::asio::awaitable<std::string> {
        std::uint8_t byte = 0;
        auto read = co_await reader.read_buffer(std::span(&byte, 1));
        if (read) co_return *read ? "DATA" : "FIN";
        if (auto code = read.error().peer_reset()) co_return "RESET " + std::to_string(code->value);
        co_return "ERROR";
    }(end.first));
}

// Whether `end` can still write: "OK", "STOP <code>" or "ERROR".
inline std::string write_status(boost::asio::io_context& io, Halves& end) {
    return run_async(io, [](StreamWriter& writer) -> boost::asio::awaitable<std::string> {
        const std::uint8_t byte = 1;
        auto written = co_await quic::transport::write_buffer(writer, std::span<const std::uint8_t>(&byte, 1));
        if (written) co_return "OK";
        if (auto code = written.error().peer_stop()) co_return "STOP " + std::to_string(code->value);
        co_return "ERROR";
    }(end.second));
}

}  // namespace kestrune::testing::fake_quic
