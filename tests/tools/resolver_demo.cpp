// The session resolver client end to end, in one process: a loopback HTTPS resolver
// answers the three calls of a Resolver built from a TOML configuration that names the
// resolver's CA file, and each raw request the resolver received is printed with the
// call's result. Last, the target-host probe of a closed port and its status line.
//
//   bash scripts/build.sh asan && build/asan/tests/tools/resolver_demo

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/config/config.hpp"
#include "common/resolver/resolver.hpp"
#include "common/target_host/host_health.hpp"
#include "common/text_utils/ip_text.hpp"
#include "common/tls/system_root_tls_certificates.hpp"
#include "support/fake_https_server.hpp"

namespace {

namespace resolver = kestrune::common::resolver;
namespace config = kestrune::common::config;
namespace logging = kestrune::common::logging;
using kestrune::testing::FakeReply;

// Plays client and server in one process and exits 0 only if three resolver calls succeed and a
// probe of a closed port reports down. main passes the fake server's URL and CA path through TOML
// text into the configuration parser and builds the resolver from the result. run then drives one
// coroutine at a time to its end on a shared io_context, so requests arrive in call order and can
// be read back by fixed index. answer_for picks each canned reply from the request text alone.
FakeReply answer_for(const std::string& request) {
    FakeReply reply;
    reply.headers = {{"content-type", "application/json"}};
    if (request.find("/resolveSession?") != std::string::npos) {
        reply.body = R"({"SessionId":"s-1","TransportProtocol":"HTTP","OrbelServerEndpoint":"a","Port":8443,)"
                     R"("LogTags":[{"Key":"tenant","Value":"acme"}],"HealthCheckAddress":"127.0.0.1:9"})";
    } else if (request.find("/resolveControlConduit?") != std::string::npos) {
        reply.body = R"({"Endpoint":"conduit.example","Port":9443,"Path":"manage/"})";
    } else {
        // A 204 has no body, so the JSON content type set above is removed as well.
        reply.status_line = "HTTP/1.1 204 No Content";
        reply.headers.clear();
    }
    return reply;
}

// A port nobody listens on: bound once by the system's choice, then released.
std::uint16_t closed_port(boost::asio::io_context& io) {
    // Port 0 lets the system pick a free port, and this constructor opens, binds and listens in
    // one go. The acceptor closes when the function returns, after the port number has been read
    // from it.
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// The raw bytes with their line ends made visible.
void print_request(const std::string& request) {
    std::string shown;
    for (const char c : request) {
        // HTTP ends its header lines with CR LF; dropping the CR leaves one plain newline per
        // line.
        if (c == '\r') continue;
        shown += c;
    }
    std::printf("--- request\n%s\n", shown.c_str());
}

// Blocks the calling thread until the coroutine has produced its value. A wrapper coroutine stores
// that value in a local optional, which doubles as the signal to stop looping.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> call) {
    std::optional<T> out;
    // The lambda refers to `out` in this frame, so run must not return before the wrapper has
    // filled it. Passing a callable lets co_spawn keep the moved-in call alive while the coroutine
    // runs.
    boost::asio::co_spawn(
        io,
        [&out, call = std::move(call)]() mutable -> boost::asio::awaitable<void> {
            out.emplace(co_await std::move(call));
        },
        boost::asio::detached);
    // An io_context that ran out of work is stopped, and run_one would then return 0 at once;
    // restart clears that state left by an earlier call.
    io.restart();
    // Ends as soon as the value is there. A plain run() would also wait for whatever else is
    // pending on the context, such as timers of pooled connections.
    while (!out && io.run_one() != 0) {
    }
    return std::move(*out);
}

}  // namespace

int main() {
    if (auto roots = kestrune::common::tls_root_certs::SystemRootTlsCertificates::process().init(); !roots) {
        std::fprintf(stderr, "cannot load the system roots: %s\n", roots.error().alternate().c_str());
        return 1;
    }
    // Before the resolver: its pooled connections and their timers belong to this context.
    boost::asio::io_context io;
    kestrune::testing::FakeHttpsServer fake;
    fake.answer([](std::size_t, const std::string& request) { return answer_for(request); });

    // The server's address and CA path are known only at run time, hence the formatted text.
    // answer_for searches for the last path segment, so the /api/ prefix can change without
    // touching the replies.
    const std::string toml = fmt::format(
        "[gateway]\n[resolver]\nurl = \"{}\"\nca-file = \"{}\"\nsend-login-notifications = true\n"
        "http-establish-timeout = 5\nmax-request-duration = 5\n",
        fake.url("/api/"), fake.ca_file().string());
    std::printf("--- configuration\n%s", toml.c_str());
    const auto parsed = config::Config::parse_from_str(toml);
    if (!parsed) {
        std::fprintf(stderr, "configuration refused: %s\n", parsed.error().alternate().c_str());
        return 1;
    }
    const auto built = resolver::Resolver::create((*parsed)->resolver);
    if (!built) {
        std::fprintf(stderr, "resolver refused: %s\n", built.error().display().c_str());
        return 1;
    }
    // r refers to the object behind the pointer in `built`, so `built` has to stay alive until the
    // last call.
    const resolver::Resolver& r = **built;

    logging::Span span;
    std::optional<kestrune::common::connection_peer::ConnectionPeer> peer;
    std::string session_id = "acme-0-42";
    std::optional<std::string> extension_data = "k=v#x";
    const auto route = run(
        io, r.lookup(std::move(span), std::move(peer), std::move(session_id),
                     kestrune::common::metrics::ProtocolType::WebSocket, true, std::move(extension_data)));
    // The fixed indexes 0, 1 and 2 count on one request per call; an extra request would shift the
    // later ones.
    print_request(fake.requests().at(0));
    // Three outcomes are told apart: an error, a successful call without a value (None), and a
    // value.
    std::printf("--- lookup\n%s\n",
                route ? (*route ? (*route)->debug().c_str() : "None") : route.error().display().c_str());

    logging::Span conduit_span;
    std::string conduit_id = "c/1";
    // Space, plus and equals sign are special in a query string, so the printed request shows how
    // the client writes them.
    std::string token = "t +=";
    const auto conduit = run(
        io, r.control_conduit_lookup(std::move(conduit_span), std::move(conduit_id), std::move(token)));
    print_request(fake.requests().at(1));
    std::printf("--- control conduit lookup\n%s\n",
                conduit ? (*conduit ? (*conduit)->debug().c_str() : "None") : conduit.error().display().c_str());

    logging::Span notify_span;
    resolver::notification_events::LoginAttempt event{"s-1", resolver::notification_events::LoginEventType::FailedLogin,
                                                      boost::asio::ip::make_address("127.0.0.1")};
    const auto notified = run(io, r.send_notification_event(std::move(notify_span), std::move(event)));
    print_request(fake.requests().at(2));
    std::printf("--- notification\n%s\n", notified ? "sent" : notified.error().display().c_str());

    // The machine behind a session whose server could not be reached: a refused port is down.
    const boost::asio::ip::tcp::endpoint target(boost::asio::ip::make_address("127.0.0.1"), closed_port(io));
    const bool up = run(io, kestrune::common::target_host::is_target_machine_up(
                                target, kestrune::common::target_host::kReachableProbeTimeout));
    std::printf("--- probe of %s\n%s\n", kestrune::common::text_utils::format_socket_address(target).c_str(),
                up ? "up" : "down");
    // Flushed before the health status is logged, so the printed text comes first even if the log
    // goes to another stream.
    std::fflush(stdout);
    logging::Span probe_span;
    kestrune::common::target_host::log_host_health_status(
        probe_span, false, up, kestrune::common::target_host::HostConnectionState::PreConnect);
    // Only the outer results are tested, so a lookup that answered None still counts as a success.
    return route && conduit && notified && !up ? 0 : 1;
}
