/*
 * Dials a server in a fixed order: name lookup, TCP connect, TLS handshake, HTTP upgrade, then
 * hands back a WebSocket stream with the socket's descriptor. connect races the whole sequence in
 * establish against one sleep, so no step has a deadline of its own. Each step returns its failure
 * as a GatewayError, and establish stops at the first one; the helpers at the top fix which kind
 * and side such an error carries. The connector's settings are only read, because the connecting
 * methods are const and keep their progress in their own coroutine frames.
 */
#include "http/websocket/connector/connector.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "common/config/validate/helpers.hpp"
#include "common/logging/log.hpp"
#include "common/observability/metrics/emit.hpp"
#include "common/sync/race.hpp"
#include "common/target_host/host_lookup.hpp"
#include "common/text_utils/ip_text.hpp"
#include "common/url/web_url.hpp"

namespace kestrune::http::connector {

namespace {

constexpr std::string_view kLogTarget = "kestrune_lib::http::connector";

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace gateway_errors = common::gateway_errors;
using tcp = asio::ip::tcp;

// Asynchronous calls made with this token return their error code as a value instead of throwing,
// which is why call sites unpack it and must test it before going on.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Lookup, TCP and TLS failures pass through here, so they all count as a closed connection on the
// server side, whatever the underlying error was.
GatewayError io_failure(common::errors::Error error) {
    return {gateway_errors::ConnectionClosed{gateway_errors::CloseReason::ErrorIO}, gateway_errors::Side::ServerSide,
            false, std::move(error)};
}
GatewayError io_failure(const boost::system::error_code& ec) { return io_failure(common::errors::Error(ec)); }

// No side is set, since the input was rejected before either peer was at fault. Code that
// classifies by side therefore sees none for these errors.
GatewayError bad_input(gateway_errors::BadInputKind kind, std::string message) {
    return {gateway_errors::ConnectionTerminated{gateway_errors::BadInput{kind}}, std::nullopt, false,
            common::errors::Error(std::move(message))};
}

GatewayError internal(std::string message) {
    return {gateway_errors::Internal{}, std::nullopt, false, common::errors::Error(std::move(message))};
}

// --- name lookup ---------------------------------------------------------------------

using Endpoints = std::vector<tcp::endpoint>;
using LookupResult = std::expected<Endpoints, boost::system::error_code>;

// The host's addresses (common::target_host::lookup_host) with the port.
asio::awaitable<LookupResult> lookup(asio::any_io_executor pool, std::string host, std::uint16_t port) {
    // The pool's executor is handed to the lookup, while this coroutine resumes with the result
    // and only attaches the port to each address.
    auto addresses = co_await common::target_host::lookup_host(std::move(pool), std::move(host));
    if (!addresses) co_return std::unexpected(addresses.error());
    Endpoints endpoints;
    endpoints.reserve(addresses->size());
    for (const auto& address : *addresses) endpoints.emplace_back(address, port);
    co_return endpoints;
}

// The first address that accepts, in the lookup's order.
asio::awaitable<std::expected<tcp::socket, GatewayError>> connect_tcp(const Endpoints& endpoints) {
    // The socket uses the executor of the calling coroutine, so connecting does not run on the
    // lookup's blocking pool.
    tcp::socket socket(co_await asio::this_coro::executor);
    // Without this check an empty list would skip the loop and report a default error code, which
    // means success.
    if (endpoints.empty())
        co_return std::unexpected(io_failure(common::errors::Error("could not resolve to any address")));
    boost::system::error_code last;
    for (const auto& endpoint : endpoints) {
        boost::system::error_code ignored;
        // A failed attempt leaves the socket open for that address family. Closing it lets
        // async_connect reopen it for the next endpoint, for example IPv4 after IPv6. On the first
        // pass there is nothing to close, and the result is ignored.
        socket.close(ignored);
        auto [ec] = co_await socket.async_connect(endpoint, kTuple);
        if (!ec) co_return std::move(socket);
        last = ec;
    }
    // Only the last endpoint's error is reported; earlier ones are overwritten.
    co_return std::unexpected(io_failure(last));
}

}  // namespace

bool is_valid_dns_name(std::string_view host) {
    // One trailing dot is dropped before the length check, so a 253-byte name with a dot still
    // passes. A second dot stays and fails later as an empty label.
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty() || host.size() > 253) return false;
    bool last_all_digits = false;
    std::size_t start = 0;
    // The comparison includes equality so that an empty last label is still visited: "a.." becomes
    // "a.", the second round starts at 2, which equals the size, and the empty label is refused.
    while (start <= host.size()) {
        // find returns npos for the last label; min turns that into the end of the host.
        const std::size_t end = std::min(host.find('.', start), host.size());
        const std::string_view label = host.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        last_all_digits = true;
        for (const char c : label) {
            // The cast keeps bytes above 127 from reaching isalnum and isdigit as negative values,
            // which would be undefined behaviour.
            const auto byte = static_cast<unsigned char>(c);
            if (!std::isalnum(byte) && c != '-' && c != '_') return false;
            if (!std::isdigit(byte)) last_all_digits = false;
        }
        start = end + 1;
    }
    return !last_all_digits;
}

std::expected<HandshakeRequest, GatewayError> create_handshake_request(std::string_view host, std::uint16_t port,
                                                                       std::string_view path) {
    // Joining the parts as text and parsing the result puts host, port and path through one set of
    // URL rules. The parsed URL, not the arguments, then supplies the header values.
    auto parsed = common::url::WebUrl::parse(common::url::join_url_text("wss", host, port, path));
    if (!parsed) {
        return std::unexpected(bad_input(gateway_errors::BadInputKind::BadUrl,
                                         fmt::format("Unable to parse URL {}", parsed.error().display())));
    }
    // A path glued to the port ("8443web") parses as another port, or none at all.
    if (parsed->port() != port) {
        return std::unexpected(
            bad_input(gateway_errors::BadInputKind::BadUrl, "Unable to parse URL invalid port number"));
    }
    // Host and the target come from the wss URL; Origin is its https twin, which shares
    // the default port 443 that neither header shows.
    const std::string authority(parsed->host_and_port());
    // Both strings are copied before set_scheme changes the URL they are read from.
    const std::string target(parsed->target());
    if (!parsed->set_scheme("https")) return std::unexpected(internal("Unable to switch the upgrade URL to https"));
    const std::string origin = parsed->origin();
    // The key is kept with the request because establish needs the same key to check the server's
    // answer.
    HandshakeRequest made{{}, websocket_protocol::make_client_key()};
    made.request = websocket_protocol::make_upgrade_request(authority, target, made.key);
    // Both values are checked before insertion so that a malformed one ends as an Internal error
    // and never reaches the wire.
    if (!common::config::validate::is_valid_http_header_value(kUserAgent))
        return std::unexpected(internal("Gateway 'user agent' is not a valid header value"));
    made.request.insert(beast::http::field::user_agent, kUserAgent);
    if (!common::config::validate::is_valid_http_header_value(origin))
        return std::unexpected(internal("Gateway 'origin' is not a valid header value"));
    made.request.insert(beast::http::field::origin, origin);
    return made;
}

common::errors::Result<Connector> Connector::create(const common::config::Config& config,
                                                    boost::asio::any_io_executor blocking_pool) {
    const auto source = common::config::tls_client_config(config.orbel);
    std::shared_ptr<common::tls::ClientTlsContext> tls;
    // A builder failure returns from here, so a Connector made by this function has its TLS
    // context. The context is shared by every connection.
    KESTRUNE_TRY_ASSIGN_CONTEXT(tls, common::tls::ClientTlsConfigBuilder(source).build(),
                                "TLS connector configuration failed");
    // The clock is not named here and keeps its default from Settings.
    return Connector(Settings{.tls = std::move(tls),
                              .establish_timeout = config.orbel.websocket_establish_timeout,
                              .idle_timeout = config.orbel.tcp_idle_timeout,
                              .blocking_pool = std::move(blocking_pool)});
}

boost::asio::awaitable<ConnectResult> Connector::connect(std::string host, std::uint16_t port, std::string path) const {
    // Formatted before host is moved into the attempt, because the time-out message below still
    // needs it.
    const std::string target = fmt::format("{}:{}", host, port);
    // Calling establish only creates the coroutine; it starts when race awaits it. Its strings are
    // passed by value so that they live in its own frame.
    auto attempt = establish(std::move(host), port, std::move(path));
    auto deadline = common::sync::sleep(settings_.clock, settings_.establish_timeout);
    auto raced = co_await common::sync::race(std::move(attempt), std::move(deadline));
    // Index 0 is the attempt, which may have succeeded or failed; its result is passed on
    // unchanged. The other index means the sleep finished first.
    if (raced.index() == 0) co_return std::move(std::get<0>(raced));
    co_return std::unexpected(GatewayError(
        gateway_errors::ConnectionClosed{gateway_errors::CloseReason::Timeout}, gateway_errors::Side::ServerSide, false,
        common::errors::Error(fmt::format("Timeout reached when connecting to target '{}'", target))));
}

boost::asio::awaitable<ConnectResult> Connector::establish(std::string host, std::uint16_t port,
                                                           std::string path) const {
    // host is copied, not moved, because the server name check, the TLS setup and the upgrade
    // request use it again.
    auto endpoints = co_await lookup(settings_.blocking_pool, host, port);
    if (!endpoints) co_return std::unexpected(io_failure(endpoints.error()));
    auto socket = co_await connect_tcp(*endpoints);
    if (!socket) co_return std::unexpected(std::move(socket.error()));
    boost::system::error_code ec;
    // Turns off Nagle's algorithm so that small writes are not held back waiting for
    // acknowledgements.
    socket->set_option(tcp::no_delay(true), ec);
    if (ec) co_return std::unexpected(io_failure(ec));
    // Read before the socket is moved into the TLS stream; the move does not change the number. It
    // is a plain integer that owns nothing, so it is meaningful only while the connection is open.
    const int descriptor = socket->native_handle();

    // The server name: a DNS name or an IP literal; anything else stops here, after TCP.
    if (!is_valid_dns_name(host) && !common::text_utils::parse_ip(host)) {
        co_return std::unexpected(GatewayError::from_invalid_dns_name_error("invalid dns name"));
    }
    auto created = common::tls::TlsStream::client(std::move(*socket), settings_.tls->context());
    if (!created) co_return std::unexpected(io_failure(std::move(created.error())));
    common::tls::TlsStream tls = std::move(*created);
    // Must run before the handshake, as it prepares the TLS handle for this host. Its own error is
    // dropped in favour of the invalid name error.
    if (auto prepared = settings_.tls->prepare_connection(tls.native_handle(), host); !prepared) {
        co_return std::unexpected(GatewayError::from_invalid_dns_name_error("invalid dns name"));
    }
    auto [handshake_ec] = co_await tls.async_handshake(kTuple);
    if (handshake_ec) {
        // Errors from the TLS library are counted and logged; others, such as a connection reset
        // during the handshake, are not. Both return the same kind of error.
        if (handshake_ec.category() == asio::error::get_ssl_category()) {
            const common::metrics::Label labels[] = {
                common::metrics::protocol_label(common::metrics::ProtocolType::WebSocket)};
            common::metrics::increment_counter(common::metrics::Metric::TargetTlsNegotiationErrorCount, labels);
            KLOG_INFO("Error in TLS negotiation: {}", handshake_ec.what());
        }
        co_return std::unexpected(io_failure(handshake_ec));
    }

    // From here on reads and writes go through the idle time-out. The handshake above is limited
    // by the establish time-out alone.
    ServerTransport transport(std::move(tls), settings_.idle_timeout, false, settings_.clock);
    // Built only after TLS is up, so a bad path is reported after the server has been reached.
    auto request = create_handshake_request(host, port, path);
    if (!request) co_return std::unexpected(std::move(request.error()));

    auto [write_ec, written] = co_await beast::http::async_write(transport, request->request, kTuple);
    (void)written;
    if (write_ec) co_return std::unexpected(websocket_protocol::handshake_failure(write_ec));
    // Reading the header may pull in more bytes than the header itself. The parser consumes its
    // part and the surplus stays in this buffer.
    beast::flat_buffer buffer;
    beast::http::response_parser<beast::http::empty_body> parser;
    auto [read_ec, read] = co_await beast::http::async_read_header(transport, buffer, parser, kTuple);
    (void)read;
    if (read_ec) co_return std::unexpected(websocket_protocol::handshake_failure(read_ec));
    // A set error code means the answer is not a valid upgrade for the key that was sent.
    if (const auto refused = websocket_protocol::check_upgrade_response(parser.get().base(), request->key)) {
        co_return std::unexpected(websocket_protocol::handshake_failure(refused));
    }
    // Frames the server sent right behind its 101 belong to the WebSocket layer.
    std::string behind(static_cast<const char*>(buffer.data().data()), buffer.size());
    co_return ServerConnection{
        std::make_unique<ServerStream>(std::move(transport), websocket_protocol::kMessageLimit, std::move(behind)),
        descriptor};
}

}  // namespace kestrune::http::connector
