/*
 * Opens real sockets through SocketBuilder and asks the kernel which options they ended up with. A
 * test fills the fixture's configuration, calls build, and looks at the returned sockets through
 * their descriptors, or at the error text, the log lines and the number of open descriptors when
 * binding fails. Wildcard addresses are bound in a child process with its own network namespace.
 * Two smaller tests cover the HTTP listener's backlog limit and its lines about listening
 * endpoints.
 */
#include "lib/socket_builder/socket_builder.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "http/listener/listener.hpp"
#include "support/gateway_process.hpp"
#include "support/log_capture.hpp"

namespace kestrune::lib::socket_builder {
namespace {

namespace asio = boost::asio;
using config::SocketAddress;

SocketAddress address(const char* ip, std::uint16_t port) { return {asio::ip::make_address(ip), port}; }

// A loopback UDP port that was free a moment ago (UDP's ports are not TCP's: a port free
// for a listener may be some other program's UDP socket).
std::uint16_t free_udp_port() {
    asio::io_context io;
    // The probe closes on return, so the number is only a hint: another program can take the port
    // before the caller binds it.
    asio::ip::udp::socket probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
}

// The directory iterator's own descriptor is counted as well. It is there in every count, so two
// results can be compared with each other, but a single one is not the exact number.
std::size_t open_descriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

int int_option(int fd, int level, int name) {
    // Starts at -1 so that a failed call does not leave something that looks like an option
    // switched on or off.
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
    return value;
}

// An empty optional means that the option does not apply: v6only for an IPv4 socket, nodelay for
// UDP. The defaulted comparison covers all five fields, so one EXPECT_EQ checks the whole set.
struct Options {
    std::optional<int> v6only;
    int reuseaddr;
    std::optional<int> nodelay;
    bool nonblocking;
    bool cloexec;
    friend bool operator==(const Options&, const Options&) = default;
};

// The caller says which family and protocol the descriptor has, because asking for an option of
// the wrong one would fail inside int_option. Non-blocking is a file status flag and close-on-exec
// a descriptor flag, hence two different fcntl calls.
Options read_back(int fd, bool v6, bool tcp) {
    return Options{
        .v6only = v6 ? std::optional(int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY)) : std::nullopt,
        .reuseaddr = int_option(fd, SOL_SOCKET, SO_REUSEADDR),
        .nodelay = tcp ? std::optional(int_option(fd, IPPROTO_TCP, TCP_NODELAY)) : std::nullopt,
        .nonblocking = (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0,
        .cloexec = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0,
    };
}

class SocketBuilderTest : public ::testing::Test {
protected:
    asio::io_context io;
    testing::LogCapture logs;
    std::shared_ptr<config::Config> config = std::make_shared<config::Config>();

    // Makes a new builder each time, so changes to `config` between two calls take effect. The
    // Asio sockets in the result use `io`, so the result must not outlive the fixture.
    errors::Result<Sockets> build() { return SocketBuilder(config, io.get_executor()).build(); }
};

TEST_F(SocketBuilderTest, EachKindOfSocketHasItsOptions) {
    config->gateway.web_listen_endpoints = {address("127.0.0.1", 0), address("::1", 0)};
    config->gateway.quic_listen_endpoints = {address("127.0.0.1", 0), address("::1", 0)};
    config->gateway.tcp_max_connections = 1000;
    // The whole set is built twice, with an IPv4 and then an IPv6 health address. The sockets of
    // the first round close at the end of the loop body.
    for (const char* health : {"127.0.0.1", "::1"}) {
        config->health_check = address(health, 0);
        auto sockets = build();
        ASSERT_TRUE(sockets.has_value()) << sockets.error().alternate();
        ASSERT_EQ(sockets->http.size(), 2U);
        ASSERT_EQ(sockets->quic.size(), 2U);
        ASSERT_TRUE(sockets->health.has_value());
        // Sockets come back in the order of the configured endpoints, so index 0 is the IPv4 one
        // and index 1 the IPv6 one. TCP and UDP differ on purpose here: the UDP sockets are
        // expected to be blocking and without SO_REUSEADDR.
        const Options http{.v6only = 1, .reuseaddr = 1, .nodelay = 1, .nonblocking = true, .cloexec = true};
        const Options udp{.v6only = 1, .reuseaddr = 0, .nodelay = std::nullopt, .nonblocking = false, .cloexec = true};
        EXPECT_EQ(read_back(sockets->http[0].native_handle(), false, true), (Options{std::nullopt, 1, 1, true, true}));
        EXPECT_EQ(read_back(sockets->http[1].native_handle(), true, true), http);
        EXPECT_EQ(read_back(sockets->quic[0].get(), false, false),
                  (Options{std::nullopt, 0, std::nullopt, false, true}));
        EXPECT_EQ(read_back(sockets->quic[1].get(), true, false), udp);
        const bool v6 = std::string(health) == "::1";
        const int fd = sockets->health->native_handle();
        const auto got = read_back(fd, v6, true);
        EXPECT_EQ(got.reuseaddr, 1) << health;
        EXPECT_EQ(got.nodelay, 0) << "the health listener leaves Nagle on";
        EXPECT_TRUE(got.nonblocking && got.cloexec) << health;
        // (The kernel itself marks a socket bound to a specific IPv6 address IPv6-only; the
        // wildcard test below shows the option where it matters.)

        // A listening socket reports its backlog in tcpi_sacked.
        tcp_info info{};
        socklen_t length = sizeof info;
        ASSERT_EQ(::getsockopt(sockets->http[0].native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length), 0);
        // The HTTP backlog follows tcp_max_connections, while the health listener's 1024 below
        // does not. Linux cuts a backlog down to net.core.somaxconn, so both numbers need that
        // setting to be at least 1024.
        EXPECT_EQ(info.tcpi_sacked, 1000U);
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length), 0);
        EXPECT_EQ(info.tcpi_sacked, 1024U);
    }
}

// listen takes an int, whose largest value is 2147483647. The cases lie just below that limit, on
// it, and at the top of the unsigned range, where a plain conversion would give -1.
TEST(ListenBacklog, ClampsToTheLargestBacklog) {
    EXPECT_EQ(http::listener::listen_backlog(1000), 1000);
    EXPECT_EQ(http::listener::listen_backlog(2147483646U), 2147483646);
    EXPECT_EQ(http::listener::listen_backlog(2147483647U), 2147483647);
    EXPECT_EQ(http::listener::listen_backlog(4294967295U), 2147483647);
}

TEST_F(SocketBuilderTest, NoAddressesGiveNoSocketsAndNoLines) {
    // A default configuration has no endpoints and no health address, and that counts as success
    // with empty lists, not as an error.
    auto sockets = build();
    ASSERT_TRUE(sockets.has_value());
    EXPECT_TRUE(sockets->http.empty() && sockets->quic.empty() && !sockets->health);
    EXPECT_TRUE(logs.messages().empty());
}

TEST_F(SocketBuilderTest, FailureClosesEverySocketAlreadyMade) {
    // The web port stays reserved for this program (other test programs run beside it);
    // the QUIC one is only free a moment ago.
    const std::uint16_t p = kestrune::testing::free_tcp_port();
    const std::uint16_t q = free_udp_port();
    // This acceptor listens as well as binds. On Linux, sockets with SO_REUSEADDR may share a
    // bound port as long as none of them listens, and the builder sets that option on its TCP
    // sockets.
    asio::ip::tcp::acceptor tcp_taken(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto busy = tcp_taken.local_endpoint().port();
    asio::ip::udp::socket udp_taken(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto udp_busy = udp_taken.local_endpoint().port();
    const std::string in_use = std::make_error_code(std::errc::address_in_use).message();

    struct Case {
        const char* name;
        std::vector<SocketAddress> web;
        std::vector<SocketAddress> quic;
        std::optional<SocketAddress> health;
        std::string chain;
    };
    // The rows fail at later and later stages, with different sockets already open: the first two
    // at the second web listener, the third at the second QUIC socket after two web listeners and
    // one QUIC socket, the fourth at the health listener after one of each.
    const std::vector<Case> cases = {
        {"second web endpoint in use",
         {address("127.0.0.1", p), address("127.0.0.1", busy)},
         {},
         std::nullopt,
         fmt::format("Cannot bind address '127.0.0.1:{}': Failure binding: {}", busy, in_use)},
        {"same web endpoint twice",
         {address("127.0.0.1", p), address("127.0.0.1", p)},
         {},
         std::nullopt,
         fmt::format("Cannot bind address '127.0.0.1:{}': Failure binding: {}", p, in_use)},
        {"quic endpoint in use after the web listeners",
         {address("127.0.0.1", p), address("::1", p)},
         {address("127.0.0.1", q), address("127.0.0.1", udp_busy)},
         std::nullopt,
         fmt::format("Cannot bind address '127.0.0.1:{}': [Internal] Failure binding: {} >> {}: {}", udp_busy, in_use,
                     in_use, in_use)},
        {"health address equal to a web endpoint",
         {address("127.0.0.1", p)},
         {address("127.0.0.1", q)},
         address("127.0.0.1", p),
         fmt::format("Cannot bind address '127.0.0.1:{}': {}", p, in_use)},
    };
    for (const auto& c : cases) {
        logs.clear();
        config->gateway.web_listen_endpoints = c.web;
        config->gateway.quic_listen_endpoints = c.quic;
        config->health_check = c.health;
        // Taken right before the build, so the sockets this test holds itself are part of the
        // number.
        const std::size_t baseline = open_descriptors();
        auto sockets = build();
        ASSERT_FALSE(sockets.has_value()) << c.name;
        EXPECT_EQ(sockets.error().alternate(), c.chain) << c.name;
        // Counted while `sockets` still holds the error, so a descriptor kept alive by the error
        // result would show up here too.
        EXPECT_EQ(open_descriptors(), baseline) << c.name << ": every socket made is closed";

        // Every "Creating" line of a kind is written before its first bind.
        std::vector<std::string> expected;
        // No row configures a kind of socket after the one that fails, so the lines of the whole
        // configuration are expected: web, then QUIC, then health. The first row gives two TCP
        // lines although its second bind fails.
        for (const auto& a : c.web)
            expected.push_back("Creating TCP listener for HTTP gateway on " + config::to_string(a));
        for (const auto& a : c.quic)
            expected.push_back("Creating UDP socket for QUIC gateway on " + config::to_string(a));
        if (c.health) expected.push_back("Creating TCP listener for health check on " + config::to_string(*c.health));
        EXPECT_EQ(logs.messages(), expected) << c.name;
        for (const auto& line : logs.lines()) EXPECT_EQ(line.target, "kestrune_lib::common::socket_builder");
    }
    // The first listener of the first case was bound and closed: its port is free again.
    asio::ip::tcp::acceptor again(io, {asio::ip::make_address("127.0.0.1"), p});
    EXPECT_TRUE(again.is_open());
}

// Runs `body` in a child process with a network namespace of its own, whose only
// interface is its own loopback: wildcard addresses there reach nothing outside.
// Returns the child's exit status, or none when no namespace can be made here.
std::optional<int> in_private_network(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        // A network namespace alone needs privileges; with a new user namespace beside it, an
        // ordinary user may be allowed to make one. Status 77 is reserved for "not possible here",
        // so `body` must not return it. The child leaves through _exit, which skips the exit
        // handlers and buffered output it inherited from the test program.
        if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) ::_exit(77);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal has no exit status and gives none as well.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 77) return std::nullopt;
    return WEXITSTATUS(status);
}

TEST(SocketBuilderWildcards, Ipv4AndIpv6WildcardsOnOnePortBindSideBySide) {
    // Failed expectations in the child would not reach the parent, so the body reports through its
    // return value: 1 when the build fails, 2 when an IPv6 socket is not IPv6-only, 3 when the
    // health listener leaves the IPv4 port free.
    const auto status = in_private_network([] {
        asio::io_context io;
        auto config = std::make_shared<config::Config>();
        config->gateway.web_listen_endpoints = {address("0.0.0.0", 8443), address("::", 8443)};
        config->gateway.quic_listen_endpoints = {address("0.0.0.0", 8443), address("::", 8443)};
        config->health_check = address("::", 8444);
        auto sockets = SocketBuilder(config, io.get_executor()).build();
        if (!sockets) return 1;
        // int_option is not used here, since it contains an EXPECT, which would be recorded only
        // in the child.
        const auto v6only = [](int fd) {
            int value = -1;
            socklen_t length = sizeof value;
            ::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &value, &length);
            return value;
        };
        if (v6only(sockets->http[1].native_handle()) != 1 || v6only(sockets->quic[1].get()) != 1) return 2;
        // The health listener keeps the system's dual-stack default: it takes the IPv4 port too.
        asio::ip::tcp::acceptor ipv4(io);
        boost::system::error_code ec;
        ipv4.open(asio::ip::tcp::v4());
        ipv4.bind({asio::ip::make_address("0.0.0.0"), 8444}, ec);
        // An untouched socket shows the system's default. Where that default is IPv6-only, the
        // health listener does not take the IPv4 port, so the check of `ec` applies only when this
        // one is dual-stack.
        const int fresh = ::socket(AF_INET6, SOCK_STREAM, 0);
        const bool dual_stack = v6only(fresh) == 0;
        ::close(fresh);
        if (dual_stack && ec != asio::error::address_in_use) return 3;
        return 0;
    });
    if (!status) GTEST_SKIP() << "no private network namespace here";
    EXPECT_EQ(*status, 0);
}

TEST(LogListenEndpoints, OneLinePerEndpointCountedFromOne) {
    testing::LogCapture logs;
    const std::vector<SocketAddress> endpoints = {address("127.0.0.1", 8443), address("::1", 8443)};
    http::listener::log_listen_endpoints(endpoints, common::logging::Span());
    // An empty list must write nothing; the comparison below expects only the two lines of the
    // first call.
    http::listener::log_listen_endpoints({}, common::logging::Span());
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{"Listening on '127.0.0.1:8443' (1/2)", "Listening on '[::1]:8443' (2/2)"}));
}

}  // namespace
}  // namespace kestrune::lib::socket_builder
