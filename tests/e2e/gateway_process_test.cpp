// The real gateway as operators run it: start-up order, the health check, reload on
// SIGHUP, drain on SIGTERM, death on SIGINT, start-up failures and a critical error,
// each seen through the text log, standard error, the exit status and real sockets.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/gateway_process.hpp"
#include "support/temp_files.hpp"
#include "support/udp_sink.hpp"

namespace kestrune {
namespace {

using testing::count_of;
using testing::GatewayProcess;
using testing::toml_loopback_endpoints;
using testing::toml_string;

// Each test builds its own GatewayProcess, writes a configuration or keeps the default one, starts
// the child and waits for a log line that shows how far it has come. Only then does it send
// signals or open sockets, because a signal sent too early would meet a process that is still
// starting. Final checks on the log come after wait_end, when the child can write nothing more.
// The helpers support this path: probe talks to the health port, line_of turns log text into
// positions that can be compared, and ended_by_exit explains how the process ended. The last two
// tests check the harness itself, its reserved ports and its groups of gateways.
constexpr std::string_view kCompleted = "[[[[[[[[[[[ Gateway completed ]]]]]]]]]]]";
constexpr std::string_view kProbeLine = "Received health check from remote: ";

// A socket that closes itself.
struct Fd {
    // A negative value means there is no descriptor. socket() returns -1 on failure, so an Fd
    // built from a failed call closes nothing.
    int fd = -1;
    explicit Fd(int descriptor) : fd(descriptor) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Two copies would both close the same number, and the second close could hit a descriptor
    // opened in the meantime. Deleting the copies also leaves the type without moves, so an Fd
    // stays where it was built.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Address and port must be in network byte order, hence htonl and htons. Port 0 is valid for a
// bind and lets the kernel pick a free port, which the start-up failure test relies on.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// With this limit a recv that gets no data fails with an error once the time is up, so a gateway
// that never closes makes a probe fail instead of hanging the test.
void set_receive_timeout(int fd, int seconds) {
    timeval timeout{.tv_sec = seconds, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// One health probe: connects, sends nothing and reads until the gateway closes. Gives
// the number of bytes the gateway sent, or -1 when the probe could not complete.
long probe(std::uint16_t port) {
    // SOCK_CLOEXEC keeps the descriptor out of programs the test process launches, which could
    // otherwise hold the connection open after this side has closed it.
    const Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback(port);
    // This check also covers a failed socket(): connect on descriptor -1 fails, so the probe gives
    // -1 in both cases.
    if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
    set_receive_timeout(socket.fd, 10);
    long received = 0;
    // Adds up chunks of at most 64 bytes until recv returns 0, the peer's orderly close. A reply
    // of 100 bytes could arrive as 64 and then 36 and gives 100; a gateway that just closes gives
    // 0.
    for (;;) {
        char buffer[64];
        const ssize_t n = ::recv(socket.fd, buffer, sizeof buffer, 0);
        if (n == 0) return received;
        if (n < 0) return errno == EINTR ? received : -1;
        received += n;
    }
}

// Index of the first line holding `text`, or the number of lines.
std::size_t line_of(const std::vector<std::string>& lines, std::string_view text) {
    const auto at = std::find_if(lines.begin(), lines.end(),
                                 [&](const std::string& line) { return line.contains(text); });
    // A missing text gets an index greater than that of every real line. Callers therefore need a
    // second check against lines.size() wherever a large position would otherwise pass as "later".
    return static_cast<std::size_t>(at - lines.begin());
}

::testing::AssertionResult ended_by_exit(const std::optional<testing::ProcessEnd>& end, int status) {
    // The order of the checks matters: the optional is read only once it is known to hold a value,
    // and the exit status is compared only for a process that exited, since one killed by a signal
    // has none.
    if (!end) return ::testing::AssertionFailure() << "the gateway did not end in time";
    if (!end->exited) return ::testing::AssertionFailure() << "the gateway died by signal " << end->signal;
    if (end->status != status) return ::testing::AssertionFailure() << "exit status " << end->status;
    return ::testing::AssertionSuccess();
}

TEST(GatewayLife, StartsInOrderTagsServiceLinesAndDrainsOnSigterm) {
    GatewayProcess gateway;
    // A BBR choice gives a hint at warning level.
    gateway.write_config(gateway.default_config()
                             .set("log", "root-tags", R"("e2e-tags")")
                             .set("orbel", "quic-congestion-control", R"("Bbr")"));
    gateway.start();
    // These two lines come from different services, whose order relative to each other is not
    // fixed. Waiting for both makes sure the snapshot of the log taken next holds the start-up
    // lines and the services' first lines.
    ASSERT_TRUE(gateway.wait_for_log("Health Service: Starting TCP health check"));
    ASSERT_TRUE(gateway.wait_for_log("Close Connection Service: Ended"));

    const auto lines = gateway.log_lines();
    const std::vector<std::string> in_order = {
        ">>>>>>>>>>>>>>>>  Tarvel - Kestrune - ",
        "OS Type: '",
        " WARN BBR congestion control support is experimental",
        "Checking for self-signed certificate",
        "Generating self-signed certificate",
        "No metrics reporter selected",
        "Additional metrics dimensions available: 0",
        fmt::format("Creating TCP listener for HTTP gateway on 127.0.0.1:{}", gateway.web_port()),
        fmt::format("Creating TCP listener for health check on 127.0.0.1:{}", gateway.health_port()),
    };
    std::vector<std::size_t> positions;
    for (const auto& text : in_order) positions.push_back(line_of(lines, text));
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << gateway.log();
    // Together with the sort check this proves that every text was found. With 30 lines, a missing
    // text gets position 30; if it is in the middle, the next found one is smaller and the sort
    // check fails, and if it is the last, 30 is not below 30.
    EXPECT_LT(positions.back(), lines.size()) << gateway.log();
    // The health check listener is the last start-up step in the list, so the line after it is the
    // first one that may belong to a service.
    const std::size_t services = positions.back() + 1;
    ASSERT_LT(services, lines.size());
    // Start-up lines carry no tags; every service line does.
    for (std::size_t i = 0; i < services; ++i) EXPECT_FALSE(lines[i].contains("tags=")) << lines[i];
    for (const char* text :
         {"{tags=\"e2e-tags\"}:HTTP: Listening on ", "{tags=\"e2e-tags\"}:QUIC: QUIC listening is disabled",
          "{tags=\"e2e-tags\"}:Health Service: Starting TCP health check",
          "{tags=\"e2e-tags\"}:Close Connection Service: Close connection service disabled"}) {
        // The lower bound alone would accept a missing text, whose position is lines.size(). The
        // next check closes that gap.
        EXPECT_GT(line_of(lines, text), positions.back()) << text << "\n" << gateway.log();
        EXPECT_LT(line_of(lines, text), lines.size()) << text << "\n" << gateway.log();
    }

    gateway.send_signal(SIGTERM);
    EXPECT_TRUE(ended_by_exit(gateway.wait_end(), 0)) << gateway.std_err();
    const std::string log = gateway.log();
    EXPECT_EQ(count_of(log, "Signal Manager Task: Received signal SigTerm"), 1U) << log;
    for (const char* span : {"HTTP", "QUIC", "Health Service", "Process Load Service", "Close Connection Service"}) {
        // The doubled braces are fmt escapes for single ones. The newline right after "Ended"
        // keeps a line such as "Ended with error" from being counted as a normal end.
        EXPECT_EQ(count_of(log, fmt::format("{{tags=\"e2e-tags\"}}:{}: Ended\n", span)), 1U) << span << "\n" << log;
    }
    // The completion line must be the very last one, so no service may still log after the gateway
    // has declared itself done.
    EXPECT_TRUE(log.ends_with(std::string(kCompleted) + "\n")) << log;
    EXPECT_EQ(gateway.std_err(), "");
}

TEST(GatewayHealth, ProbesExchangeNoBytesAndTheFirst19AndEveryHundredthAreLogged) {
    GatewayProcess gateway;
    // This test writes no configuration file, so the level comes from the environment. It has to
    // be set before start, as a process gets its environment when it is launched.
    gateway.set_env("KESTRUNE_LOG_LEVEL", "debug");
    gateway.start();  // with the default configuration
    ASSERT_TRUE(gateway.wait_for_log("Starting TCP health check"));

    // The probes run one after another, each waiting for the gateway to close, so the gateway's
    // count follows i. Probe 101 goes one past the hundred to show that logging stops again after
    // it.
    for (int i = 1; i <= 101; ++i) ASSERT_EQ(probe(gateway.health_port()), 0) << "probe " << i;
    gateway.send_signal(SIGTERM);
    ASSERT_TRUE(ended_by_exit(gateway.wait_end(), 0));

    std::set<int> logged;
    for (const auto& line : gateway.log_lines()) {
        if (!line.contains(kProbeLine)) continue;
        EXPECT_TRUE(line.contains("DEBUG Health Service: Received health check from remote: 127.0.0.1:")) << line;
        const auto field = line.find("total_health_checks=");
        ASSERT_NE(field, std::string::npos) << line;
        // stoi reads the digits after the equals sign and stops at the first other character, so
        // "total_health_checks=19" gives 19.
        logged.insert(std::stoi(line.substr(field + std::string_view("total_health_checks=").size())));
    }
    // The expected set holds 20 numbers, 1 to 19 and 100. A line for probe 20, 99 or 101 would add
    // a number and break the equality.
    std::set<int> expected;
    for (int i = 1; i <= 19; ++i) expected.insert(i);
    expected.insert(100);
    EXPECT_EQ(logged, expected);
}

TEST(GatewayReload, SighupAppliesAValidFileRefusesBrokenOnesAndKeepsServing) {
    GatewayProcess gateway;
    const std::string path = gateway.config_path().string();
    gateway.write_config(gateway.default_config());
    gateway.start();
    ASSERT_TRUE(gateway.wait_for_log("Starting TCP health check"));
    ASSERT_EQ(probe(gateway.health_port()), 0);  // at info: not logged

    // A valid file that raises the level to debug: the next probe is logged.
    gateway.write_config(gateway.default_config().set("log", "level", R"("debug")"));
    gateway.send_signal(SIGHUP);
    // The spelling "correcty" is what the gateway writes, so the text here has to match it letter
    // for letter.
    ASSERT_TRUE(gateway.wait_for_log("Signal SigHup correcty processed and forwarded"));
    const std::string reloaded = gateway.log();
    EXPECT_LT(reloaded.find("Received signal SigHup"), reloaded.find("Reloading system CA certificates")) << reloaded;
    EXPECT_TRUE(reloaded.contains("Signal Manager Task: Checking for self-signed certificate"))
        << "the reload's own lines";
    ASSERT_EQ(probe(gateway.health_port()), 0);
    ASSERT_TRUE(gateway.wait_for_log("Received health check from remote: "));
    // The newline ends the number, so 20 or 21 would not match. The value 2 also shows that the
    // counter carries on across the reload instead of starting again.
    EXPECT_TRUE(gateway.log().contains("total_health_checks=2\n")) << "the first probe was counted, not logged";
    EXPECT_EQ(count_of(gateway.log(), kProbeLine), 1U);

    struct Case {
        const char* name;
        std::function<void()> change;
        std::string warning;
    };
    const std::string parsing = fmt::format(
        " WARN Signal Manager Task: Error occurred while handling signal SigHup: Error parsing the config file '\"{}\"': ",
        path);
    // The lambdas only run when the loop calls change(), so each bad file is put in place just
    // before its own SIGHUP. The last case leaves no file at all, which is why a new one is
    // written after the loop.
    const std::vector<Case> cases = {
        {"invalid value",
         [&] { gateway.write_config(gateway.default_config().set("gateway", "quic-idle-timeout", "0")); },
         parsing +
             "Invalid configuration: Invalid 'gateway' section: 'quic-idle-timeout' invalid value: Value cannot be "
             "zero\n"},
        {"not TOML", [&] { gateway.write_config("[gateway\n"); },
         parsing + "Cannot deserialize as TOML: TOML parse error at line 1, column 9"},
        {"removed file", [&] { std::filesystem::remove(path); },
         parsing + fmt::format("Cannot read the configuration file '{}': No such file or directory\n", path)},
    };
    std::size_t warnings = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        gateway.send_signal(SIGHUP);
        // The log keeps growing over the cases, so each one waits for one more occurrence: 1, then
        // 2, then 3. Waiting for a single occurrence would be satisfied at once by the previous
        // case's warning.
        ASSERT_TRUE(gateway.wait_for_log("Error occurred while handling signal SigHup", ++warnings));
        EXPECT_EQ(count_of(gateway.log(), c.warning), 1U) << gateway.log();
    }
    // The one occurrence is that of the valid reload above. A refused file must not be forwarded
    // to the services.
    EXPECT_EQ(count_of(gateway.log(), "Signal SigHup correcty processed and forwarded"), 1U) << "nothing broadcast";

    // Still serving, and a later valid reload works.
    ASSERT_EQ(probe(gateway.health_port()), 0);
    gateway.write_config(gateway.default_config());
    gateway.send_signal(SIGHUP);
    ASSERT_TRUE(gateway.wait_for_log("Signal SigHup correcty processed and forwarded", 2));
    gateway.send_signal(SIGTERM);
    EXPECT_TRUE(ended_by_exit(gateway.wait_end(), 0)) << gateway.std_err();
}

TEST(GatewaySigint, DiesBySignalWithoutDraining) {
    GatewayProcess gateway;
    gateway.start();
    ASSERT_TRUE(gateway.wait_for_log("Starting TCP health check"));
    gateway.send_signal(SIGINT);
    const auto end = gateway.wait_end();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->exited);
    // The wait status must name SIGINT itself. A gateway that caught the signal and then exited
    // would show up as exited, and would fail the check above.
    EXPECT_EQ(end->signal, SIGINT);
    EXPECT_FALSE(gateway.log().contains(kCompleted));
}

TEST(GatewayStartupFailure, ReportsTheChainOnStderrAndExits1) {
    // A listener of the test's own, so that the gateway cannot bind its port.
    const Fd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(taken.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // A listening socket blocks a second bind to the port even when the other socket sets
    // SO_REUSEADDR. Nobody connects to it, so the backlog of 1 is enough.
    ASSERT_EQ(::listen(taken.fd, 1), 0);
    // The bind asked for port 0, so the number the kernel chose has to be read back. Without this
    // call address would still hold 0 and the gateway would get no conflict.
    ASSERT_EQ(::getsockname(taken.fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::uint16_t busy = ntohs(address.sin_port);

    // prepare runs on the case's own gateway before it starts, because the expected text can
    // depend on that gateway's directories. port_taken selects between a comparison of the whole
    // report and one of its beginning.
    struct Case {
        const char* name;
        bool port_taken;
        std::function<std::string(GatewayProcess&)> prepare;  // gives the expected start of stderr
        const char* last_log_text;
    };
    const std::vector<Case> cases = {
        {"port in use", true,
         [&](GatewayProcess& gateway) {
             gateway.write_config(
                 gateway.default_config().set("gateway", "web-listen-endpoints", toml_loopback_endpoints(busy)));
             return fmt::format(
                 "Error: Cannot bind address '127.0.0.1:{}'\n\nCaused by:\n    0: Failure binding\n    1: Address "
                 "already in use\n",
                 busy);
         },
         "Creating TCP listener for HTTP gateway on "},
        {"uncreatable certificate directory", false,
         [](GatewayProcess& gateway) {
             // A regular file where a directory of the certificate's path must go.
             std::ofstream(gateway.dir() / "blocker") << "x";
             // A path that leads through a regular file cannot be created whatever the user's
             // rights, so this case also works for root, where a directory without write
             // permission would not stop anything.
             gateway.set_env("XDG_CONFIG_HOME", (gateway.dir() / "blocker" / "config").string());
             const auto directory = gateway.certificate_dir();
             return fmt::format(
                 "Error: Error in self-signed certificate renewal\n\nCaused by:\n    0: Unable to create directory '{}' "
                 "(for file '{}')\n",
                 directory.string(), (directory / "cert.pem").string());
         },
         "Generating self-signed certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GatewayProcess gateway;
        const std::string expected = c.prepare(gateway);
        gateway.start();
        EXPECT_TRUE(ended_by_exit(gateway.wait_end(), 1));
        const std::string err = gateway.std_err();
        if (c.port_taken) {
            EXPECT_EQ(err, expected);
        } else {
            EXPECT_TRUE(err.starts_with(expected)) << err;
        }
        // The logs were flushed before the exit, and the gateway never ran.
        const auto lines = gateway.log_lines();
        // back() on an empty vector is undefined behaviour, so the test has to stop here when
        // nothing was logged.
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().contains(c.last_log_text)) << gateway.log();
        EXPECT_FALSE(gateway.log().contains(kCompleted));
    }
}

TEST(GatewayCriticalError, UnloadableCertificateEndsTheRunWithItsReportAndStatus1) {
    GatewayProcess gateway;
    const auto junk = gateway.dir() / "junk.pem";
    std::ofstream(junk) << "not a certificate\n";
    std::filesystem::permissions(junk, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    gateway.write_config(gateway.default_config()
                             .set("gateway", "cert-file", toml_string(junk.string()))
                             .set("gateway", "cert-key-file", toml_string(junk.string())));
    gateway.start();
    EXPECT_TRUE(ended_by_exit(gateway.wait_end(), 1));

    const auto lines = gateway.log_lines();
    const std::size_t service = line_of(lines, "ERROR HTTP: Ended with error: TLS acceptor configuration failed");
    const std::size_t critical = line_of(lines,
                                         "ERROR Gateway ended with critical error: TLS acceptor configuration failed");
    EXPECT_LT(service, critical) << gateway.log();
    // The error must come before the last line, which is the completion line. With 20 lines it may
    // stand at 18 at most; a missing line gives 20 and fails, and the comparison above then covers
    // the service's line as well.
    EXPECT_LT(critical, lines.size() - 1) << gateway.log();
    EXPECT_TRUE(lines.back().ends_with(kCompleted)) << gateway.log();
    EXPECT_TRUE(gateway.std_err().starts_with("Error: TLS acceptor configuration failed\n")) << gateway.std_err();
}

TEST(GatewayMetrics, StatsdSinkReceivesTheRunTimeAfterSigterm) {
    // The sink has to be open before the configuration is written, because its port goes into the
    // reporter's endpoints.
    const auto sink = testing::UdpSink::open(false);
    ASSERT_TRUE(sink);

    GatewayProcess gateway;
    // The recorder drops a histogram value offered within 100 ms of its key's registration,
    // so the run must outlast that: a one-second drain makes sure it does.
    gateway.write_config(gateway.default_config()
                             .set("gateway", "graceful-shutdown-timeout", "1")
                             .set("metrics-reporter-statsd", "endpoints", toml_loopback_endpoints(sink->port())));
    gateway.start();
    ASSERT_TRUE(gateway.wait_for_log("Initialize metrics reporter: 'Statsd Metrics Reporter'"));
    ASSERT_TRUE(gateway.wait_for_log("Starting TCP health check"));
    gateway.send_signal(SIGTERM);
    ASSERT_TRUE(ended_by_exit(gateway.wait_end(), 0)) << gateway.std_err();

    // Everything the exporter sent is queued at the sink by now.
    std::string received;
    for (const auto& datagram : sink->receive_until_quiet(std::chrono::seconds(1), std::chrono::seconds(1))) {
        // The newline keeps the end of one datagram and the start of the next from joining into a
        // text that neither of them holds.
        received += datagram + '\n';
    }
    EXPECT_TRUE(received.contains("GatewayTime:")) << received;
}

// The harness's ports: a reserved port is refused to a plain bind (and so to any other
// test or process), taken by a listener that reuses addresses as the gateway's do, and
// refused again once that listener holds it.
TEST(GatewayHarness, ReservedPortIsLeftToTheGatewayAlone) {
    const testing::ReservedPort reserved;
    const sockaddr_in address = loopback(reserved.port());
    // Binds and listens: 0, or the error of the step that failed.
    const auto listen_on_it = [&](const Fd& socket, bool reuse) {
        const int on = 1;
        if (reuse && ::setsockopt(socket.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return errno;
        const bool done = ::bind(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                          ::listen(socket.fd, 1) == 0;
        // errno is read right after the failing call. The && skips listen when bind fails, so the
        // value belongs to the step that really failed.
        return done ? 0 : errno;
    };
    const Fd plain(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // All three sockets live until the end of the test. This one must still be listening when the
    // third attempt is made, or that attempt would have nothing to collide with.
    const Fd like_the_gateway(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const Fd second(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(listen_on_it(plain, false), EADDRINUSE);
    const int taken = listen_on_it(like_the_gateway, true);
    ASSERT_EQ(taken, 0) << std::strerror(taken);
    EXPECT_EQ(listen_on_it(second, true), EADDRINUSE);
}

// Eight gateways on one certificate directory, started together: each comes up on its
// own ports, and all use the pair that was there.
TEST(GatewayHarness, GroupStartsTogetherOnOwnPortsAndOneCertificatePair) {
    testing::GatewayGroup group(8);
    {
        // This gateway creates the certificate pair in the group's directory and has ended before
        // the group starts. The eight then find a finished pair and have no reason to write their
        // own.
        GatewayProcess first;
        first.set_env("XDG_CONFIG_HOME", group.config_home().string());
        ASSERT_EQ(first.certificate_dir(), group.certificate_dir());
        first.start();
        ASSERT_TRUE(first.wait_for_log("Starting TCP health check"));
        first.send_signal(SIGTERM);
        ASSERT_TRUE(ended_by_exit(first.wait_end(), 0)) << first.std_err();
    }
    const std::string cert = testing::read_file(group.certificate_dir() / "cert.pem");
    ASSERT_TRUE(cert.starts_with("-----BEGIN CERTIFICATE-----")) << cert;

    group.start();
    ASSERT_TRUE(group.wait_for_log("Starting TCP health check"));
    std::set<std::uint16_t> ports;
    for (std::size_t i = 0; i < group.size(); ++i) {
        SCOPED_TRACE(i);
        // Two ports go in for each gateway and the set drops repeats, so eight gateways must give
        // 16 entries. One shared port would leave 15.
        ports.insert({group[i].web_port(), group[i].health_port()});
        EXPECT_EQ(probe(group[i].health_port()), 0);
        EXPECT_FALSE(group[i].log().contains("Generating self-signed certificate")) << group[i].log();
    }
    EXPECT_EQ(ports.size(), 2 * group.size());
    EXPECT_EQ(testing::read_file(group.certificate_dir() / "cert.pem"), cert);

    // The signal goes to the whole group before the first wait, so the gateways shut down side by
    // side and not one after the other.
    group.send_signal(SIGTERM);
    for (std::size_t i = 0; i < group.size(); ++i) EXPECT_TRUE(ended_by_exit(group[i].wait_end(), 0)) << i;
}

}  // namespace
}  // namespace kestrune
