// hallet_peer: our QUIC endpoint (hallet) on a UDP socket, as a server or a client, with the
// options and printed lines of ngpeer so that one script drives both alike; plus a bench-only
// HTTP/3 face (one response shape, one request shape) for the reference programs. Its options
// are `kUsage` below (`hallet_peer --help`).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <any>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/logging/log.hpp"
#include "common/quic_tls_settings/quic_tls_settings.hpp"
#include "hallet/connection/connection.hpp"
#include "hallet/endpoint/endpoint.hpp"
#include "hallet/incoming/incoming.hpp"
#include "hallet/runtime/runtime.hpp"
#include "hallet_proto/cid_generator.hpp"
#include "hallet_proto/config.hpp"
#include "hallet_proto_tls/crypto/primitives.hpp"
#include "hallet_proto_tls/crypto/tls/quic_client_config.hpp"
#include "hallet_proto_tls/crypto/tls/quic_server_config.hpp"
#include "hallet_proto_tls/crypto/tls/tls_session.hpp"
#include "support/fake_tool.hpp"
#include "support/test_pki.hpp"
#include "tools/peer_options.hpp"

namespace {

namespace asio = boost::asio;
namespace tools = kestrune::tools;
using namespace boost::asio::experimental::awaitable_operators;
using hallet::connection::Connection;
using hallet::endpoint::Endpoint;
using hallet_proto::token::SocketAddress;
using kestrune::testing::parse_flag_number;
using Clock = std::chrono::steady_clock;

// Each run parses its arguments into one `Options`, which the coroutines hold by reference, and
// then drives a Boost.Asio loop on `--threads` threads. On the server, `accept_loop` spawns
// `serve_connection` for each connection; that one spawns `accept_streams`, which hands streams to
// `echo_stream` or `answer_request`, while it echoes datagrams itself until the connection ends.
// On the client, `run_client` makes a connection and runs the stream, datagram and HTTP/3 phases
// one after another, whereas `run_handshakes` gives every connection a fresh endpoint.
// `WatchedSocket` sits between the client endpoint and its real socket, and shares what it saw
// with `run_client` and `main`. `main` turns the results into the exit status and leaves through
// `_Exit`, so objects that coroutines refer to must stay alive until the loop has stopped.
constexpr const char* kUsage = R"(usage: hallet_peer server [--listen ADDR:PORT] [options]
       hallet_peer client --connect ADDR:PORT [options]

Both roles:
  --alpn NAME            the one protocol offered or accepted (default zuk/1.0; h3 with the
                         HTTP/3 options)
  --threads N            threads running the endpoint (default 1)
  --duration S           server: stops after S seconds (default: at SIGTERM or SIGINT)
  --time-limit S         client: gives up after S seconds (default 60): "timed out"
  --log                  every log line of the endpoint, TRACE included, on stderr
  --window BYTES         the stream and connection receive windows (default the
                         library's), so that benchmarks run unlimited by flow control
  --send-window BYTES    the most written but unacknowledged bytes (default the library's)
Server (listens on 127.0.0.1:0 by default):
  --version HEX[,HEX]... the versions it accepts (default every version it knows)
  --retry                answers each Initial without a valid token with a Retry
  --reset-key HEX        the key of its stateless-reset tokens and connection ids (default
                         random ones), so a restarted server answers its predecessor's
                         connections with resets
  --quiet                no line per connection, only the summary at exit
  --ppv2                 takes a PROXY v2 header before each datagram off (the first
                         Initial's is kept and printed)
  --h3-bulk BYTES        HTTP/3: opens a control stream with empty SETTINGS and answers
                         every request with 200 and BYTES of body
  Otherwise every stream and datagram is echoed.
Client:
  --server-name NAME     the TLS server name (default localhost)
  --version HEX          the version it offers (default 1)
  --echo BYTES           sends BYTES on each stream with a FIN and checks the echo (SHA-256)
  --streams N            that many streams (default 1 with --echo)
  --datagrams N          sends N DATAGRAM frames and counts their echoes,
  --dgram-size S         S bytes each (default 1200), at most 64 unanswered at a time
  --handshakes N         N connections, each closed (code 0) once its handshake completes,
  --parallel P           P at a time (default 1)
  --h3-get URL           HTTP/3: one GET of URL's path, counting the body's bytes
  --digest               with --h3-get: prints the body's SHA-256 too (off for benchmarks)
  --key-update           starts a key update once the first bytes came back
  --resume               makes a second connection after the first, resuming its TLS
                         session with the ticket the server gave ("resumed: yes")
  --linger S             keeps the connection open, idle, for up to S seconds after the work
                         (so that an idle time-out ends it)

The server prints "listening on ADDR:PORT" and each connection's handshake, the PROXY v2
header it kept, streams, datagrams and close. The client prints the ALPN, the version,
"Retry: yes|no", each stream's end and SHA-256 check, rates, "key update: started", the path
MTU it settled on and how the connection ended ("close: ...").
Exit status: 0 done, 1 a check failed or timed out, 2 usage.
)";

// The defaults double as "not asked for": zero streams, zero datagrams or an empty `h3_get` skips
// that phase of the client. Where zero is a meaningful request, or the library's own default must
// stay, the field is an optional. `parse` fills it once and nothing changes it afterwards, so
// threads read it without a lock.
struct Options {
    bool server = false;
    std::string address;
    std::string alpn = "zuk/1.0";
    std::size_t threads = 1;
    std::optional<std::uint32_t> window;
    std::optional<std::uint32_t> send_window;
    // Zero sets no stop timer, so the server runs until a signal.
    double duration_s = 0;
    double time_limit_s = 60;
    // Empty leaves the server with the versions the library supports and the client with version
    // 1. A client uses the first entry alone.
    std::vector<std::uint32_t> versions;
    bool retry = false;
    bool quiet = false;
    std::vector<std::uint8_t> reset_key;
    // Having a value is what turns the HTTP/3 face on, so `--h3-bulk 0` is still HTTP/3: it
    // answers with the headers and a FIN, and no body.
    std::optional<std::uint64_t> h3_bulk;
    std::string server_name = "localhost";
    std::uint64_t echo = 0;
    std::uint64_t streams = 0;
    std::uint64_t datagrams = 0;
    std::size_t dgram_size = 1200;
    // Having a value switches the client to `run_handshakes`, where the stream, datagram, HTTP/3,
    // linger and resume options play no part.
    std::optional<std::uint64_t> handshakes;
    std::uint64_t parallel = 1;
    std::string h3_get;
    bool ppv2 = false;
    bool log = false;
    bool digest = false;
    bool key_update = false;
    bool resume = false;
    double linger_s = 0;
};

// --log: every level to stderr, one line per event with its fields.
class VerboseSink final : public kestrune::common::logging::LogSink {
public:
    // Accepting every level and target here is what lets TRACE lines through.
    [[nodiscard]] bool enabled(kestrune::common::logging::Level, std::string_view) const override { return true; }
    void write(const kestrune::common::logging::Event& event) override {
        std::string line = fmt::format("{:>5} {}: {}", kestrune::common::logging::level_name(event.level), event.target,
                                       event.message.value_or(""));
        for (const auto& field : event.fields) {
            // The field's value is a variant, so the visitor is compiled for each alternative: a
            // type added to it must be one that fmt can format.
            std::visit([&](const auto& v) { line += fmt::format(" {}={}", field.name, v); }, field.value.storage());
        }
        line += '\n';
        // The line is complete before the lock is taken, so threads wait for each other only
        // during the write itself, and lines from several threads do not mix.
        std::lock_guard lock(mutex_);
        std::fputs(line.c_str(), stderr);
    }

private:
    std::mutex mutex_;
};

// The steady clock does not jump when the system time is set, so rates and durations stay
// meaningful.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Takes two digits per byte, most significant first: "0aff" gives 0x0a, 0xff. Empty text and an
// odd number of digits are refused, and no separator or "0x" prefix is accepted.
std::optional<std::vector<std::uint8_t>> parse_hex_bytes(std::string_view text) {
    if (text.empty() || text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        std::uint8_t b = 0;
        const auto [end, failure] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
        // `from_chars` stops without an error at the first character that is no digit, so "1g"
        // would pass as 1 if the end position were not compared too.
        if (failure != std::errc{} || end != text.data() + i + 2) return std::nullopt;
        out.push_back(b);
    }
    return out;
}

// "IP:PORT" or "[IPv6]:PORT".
std::optional<SocketAddress> parse_address(std::string_view text) {
    // The last colon divides host from port, so the colons within an IPv6 address stay in the
    // host: "[::1]:4433" splits into "[::1]" and 4433.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string host(text.substr(0, colon));
    const auto port = parse_flag_number<std::uint16_t>(text.substr(colon + 1));
    if (!port) return std::nullopt;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        std::array<std::uint8_t, 16> ip{};
        // `inet_pton` does not take the brackets, so they come off first. It returns 1 on success
        // alone; 0 means that the text is no address of this family.
        if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), ip.data()) != 1) return std::nullopt;
        return SocketAddress::v6(ip, *port);
    }
    std::array<std::uint8_t, 4> ip{};
    // Only a dotted IPv4 address passes here. A host name such as "localhost" is refused, since
    // nothing is looked up, and so is an IPv6 address without brackets.
    if (::inet_pton(AF_INET, host.c_str(), ip.data()) != 1) return std::nullopt;
    return SocketAddress::v4(ip, *port);
}

// IPv6 addresses are printed in brackets, so the text, such as the one after "listening on", can
// be given back to `parse_address`.
std::string format_address(const SocketAddress& a) {
    char text[INET6_ADDRSTRLEN] = {};
    const bool v4 = a.family == SocketAddress::Family::V4;
    ::inet_ntop(v4 ? AF_INET : AF_INET6, a.ip.data(), text, sizeof text);
    return v4 ? fmt::format("{}:{}", text, a.port) : fmt::format("[{}]:{}", text, a.port);
}

std::string version_text(std::uint32_t version) { return fmt::format("0x{:08x}", version); }

// Handles the arguments from left to right, so a repeated option keeps its last value. On a
// problem it returns nothing, in most cases after naming the option on stderr, and `main` then
// prints the usage and exits with 2.
std::optional<Options> parse(int argc, char** argv) {
    if (argc < 2) return std::nullopt;
    Options o;
    const std::string_view role = argv[1];
    if (role != "server" && role != "client") return std::nullopt;
    o.server = role == "server";
    // Port 0 lets the kernel choose a free port. The client's empty default fails the address
    // check after the loop, which is what makes `--connect` mandatory.
    o.address = o.server ? "127.0.0.1:0" : "";
    for (int i = 2; i < argc; ++i) {
        const std::string_view flag = argv[i];
        const std::pair<std::string_view, bool*> switches[] = {
            {"--retry", &o.retry}, {"--quiet", &o.quiet}, {"--key-update", &o.key_update}, {"--digest", &o.digest},
            {"--ppv2", &o.ppv2},   {"--log", &o.log},     {"--resume", &o.resume},
        };
        // Switches are matched before the test for a following value, so one of them may be the
        // last argument.
        if (const auto* on = std::ranges::find(switches, flag, &std::pair<std::string_view, bool*>::first);
            on != std::end(switches)) {
            *on->second = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "hallet_peer: %s needs a value\n", argv[i]);
            return std::nullopt;
        }
        // This step consumes the value, so from here on `argv[i - 1]` is the option and `argv[i]`
        // its value, as the error messages below expect.
        const std::string_view value = argv[++i];
        // The target's type decides how the text is parsed, and the target keeps its old value
        // when parsing fails.
        const auto number = [&](auto& out) {
            const auto parsed = parse_flag_number<std::remove_reference_t<decltype(out)>>(value);
            if (parsed) out = *parsed;
            return parsed.has_value();
        };
        // Parsing goes through a plain number, so the optional gets a value only on success, and
        // "0" gives it the value zero rather than leaving it empty.
        const auto optional_number = [&](std::optional<std::uint64_t>& out) {
            std::uint64_t v = 0;
            if (!number(v)) return false;
            out = v;
            return true;
        };
        bool ok = true;
        if (flag == "--listen" || flag == "--connect")
            o.address = value;
        else if (flag == "--alpn")
            o.alpn = value;
        else if (flag == "--threads")
            ok = number(o.threads) && o.threads > 0;
        else if (flag == "--duration")
            ok = number(o.duration_s);
        else if (flag == "--time-limit")
            ok = number(o.time_limit_s);
        else if (flag == "--window" || flag == "--send-window") {
            std::uint32_t bytes = 0;
            // Both window options share this branch: they take a 32-bit count, refuse zero, and
            // the conditional below picks the field to assign.
            ok = number(bytes) && bytes > 0;
            if (ok) (flag == "--window" ? o.window : o.send_window) = bytes;
        } else if (flag == "--reset-key") {
            const auto key = parse_hex_bytes(value);
            ok = key.has_value();
            if (ok) o.reset_key = *key;
        } else if (flag == "--h3-bulk")
            ok = optional_number(o.h3_bulk);
        else if (flag == "--server-name")
            o.server_name = value;
        else if (flag == "--echo")
            ok = number(o.echo);
        else if (flag == "--streams")
            ok = number(o.streams);
        else if (flag == "--datagrams")
            ok = number(o.datagrams);
        else if (flag == "--dgram-size")
            ok = number(o.dgram_size) && o.dgram_size > 0;
        else if (flag == "--handshakes")
            ok = optional_number(o.handshakes);
        else if (flag == "--parallel")
            ok = number(o.parallel) && o.parallel > 0;
        else if (flag == "--h3-get")
            o.h3_get = value;
        else if (flag == "--linger")
            ok = number(o.linger_s);
        else if (flag == "--version") {
            const auto versions = tools::parse_quic_versions(value, o.server);
            ok = versions.has_value();
            if (ok) o.versions = *versions;
        } else {
            std::fprintf(stderr, "hallet_peer: unknown option %s\n", argv[i - 1]);
            return std::nullopt;
        }
        if (!ok) {
            std::fprintf(stderr, "hallet_peer: bad value for %s: %s\n", argv[i - 1], argv[i]);
            return std::nullopt;
        }
    }
    // The address is checked once here. That is why later code can dereference the result of
    // `parse_address(o.address)` without testing it.
    if (!parse_address(o.address)) {
        std::fputs(o.server ? "hallet_peer: bad --listen\n" : "hallet_peer: client needs --connect ADDR:PORT\n",
                   stderr);
        return std::nullopt;
    }
    // The stream phase runs when `streams` is above zero, so each of the two options completes the
    // other: `--echo 5000` alone means one stream of 5000 bytes, and `--streams 4` alone means
    // four streams of 1024 bytes. With neither, both stay zero.
    if (o.echo > 0 && o.streams == 0) o.streams = 1;
    if (o.streams > 0 && o.echo == 0) o.echo = 1024;
    // Only the default name is replaced, so another protocol given with `--alpn` is kept with the
    // HTTP/3 options too.
    if ((o.h3_bulk || !o.h3_get.empty()) && o.alpn == "zuk/1.0") o.alpn = "h3";
    return o;
}

// Both roles are given this one list, so two of these programs have cipher suites in common.
const std::vector<std::uint16_t> kSuites = {0x1301, 0x1302, 0x1303};

std::shared_ptr<hallet_proto::config::TransportConfig> transport(const Options& o) {
    auto t = std::make_shared<hallet_proto::config::TransportConfig>();
    // Each datagram buffer holds 4 MiB (4 << 20 = 4194304 bytes). The client's window of 64
    // unanswered datagrams of 1200 bytes takes 76800 bytes of that.
    t->datagram_receive_buffer_size(std::size_t{4} << 20);
    t->datagram_send_buffer_size(std::size_t{4} << 20);
    if (o.window) {
        // The same figure limits each stream and the connection as a whole, so one stream can use
        // the entire window, while several streams share it.
        t->stream_receive_window(hallet_proto::VarInt(*o.window));
        t->receive_window(hallet_proto::VarInt(*o.window));
    }
    if (o.send_window) t->send_window(*o.send_window);
    return t;
}

// The certificate and the token key are made anew at each call, and `main` calls this once per
// process, so neither survives a restart. A null result means that the TLS settings were refused,
// which `main` turns into exit status 1.
std::shared_ptr<const hallet_proto::config::ServerConfig> server_config(const Options& o) {
    const auto cert = kestrune::testing::make_cert(kestrune::testing::CertOptions{
        .common_name = "localhost", .dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1", "::1"}});
    kestrune::common::tls::QuicTlsServerSettings s;
    s.certificate_chain_der = {cert.der()};
    s.private_key_pkcs8_der = kestrune::common::tls::WipedBytes(kestrune::testing::pkcs8_der(cert.key.get()));
    s.cipher_suites = kSuites;
    s.tls_versions = {0x0304};
    s.alpn_protocols = {o.alpn};
    auto crypto = hallet_proto_tls::crypto::tls::QuicServerConfig::try_from(s);
    if (!crypto) return nullptr;
    auto config = std::make_shared<hallet_proto::config::ServerConfig>(
        std::move(*crypto), hallet_proto_tls::crypto::primitives::HkdfTokenKey::random());
    config->transport(transport(o));
    config->ppv2_enabled(o.ppv2);
    return config;
}

std::optional<hallet_proto::config::ClientConfig> client_config(const Options& o) {
    kestrune::common::tls::QuicTlsClientSettings s;
    s.cipher_suites = kSuites;
    s.tls_versions = {0x0304};
    s.alpn_protocols = {o.alpn};
    // The server makes a new certificate at each start and no root is configured here, so the
    // client has nothing to check the certificate against and accepts what it is shown.
    s.verify_server = false;
    auto crypto = hallet_proto_tls::crypto::tls::QuicClientConfig::try_from(s);
    if (!crypto) return std::nullopt;
    hallet_proto::config::ClientConfig config(std::move(*crypto));
    config.transport_config(transport(o));
    // A client offers one version. Without the option the library's default is left in place, and
    // `run_client` prints version 1 for that case.
    if (!o.versions.empty()) config.quic_version(o.versions.front());
    return config;
}

// Serves both roles. Without `--reset-key` the key is random, so each endpoint gets one of its
// own.
std::shared_ptr<hallet_proto::config::EndpointConfig> endpoint_config(const Options& o) {
    auto config = std::make_shared<hallet_proto::config::EndpointConfig>(
        hallet_proto_tls::crypto::primitives::HmacSha256Key::random());
    if (!o.reset_key.empty()) {
        config->reset_key(std::make_shared<hallet_proto_tls::crypto::primitives::HmacSha256Key>(o.reset_key));
        // The ids are keyed by it too: a restarted server drops ids it cannot validate
        // without an answer, so its predecessor's ids must still validate to draw resets.
        std::uint64_t id_key = 0;
        // The first eight key bytes form the number, most significant first, and a shorter key
        // uses what it has: the bytes 01 02 give 0x0102. Later bytes change the reset tokens but
        // not the connection ids.
        for (std::size_t i = 0; i < 8 && i < o.reset_key.size(); ++i) id_key = id_key << 8 | o.reset_key[i];
        // The factory is kept in the configuration and can run after this function has returned,
        // so it holds the number by value.
        config->cid_generator_factory([id_key] {
            return std::make_unique<hallet_proto::cid_generator::HashedConnectionIdGenerator>(
                id_key, hallet_proto::cid_generator::HashedConnectionIdGenerator::kDefaultIdsPerKey);
        });
    }
    // This list is for the server role; the client's version goes into its client configuration
    // instead.
    if (o.server && !o.versions.empty()) config->supported_versions(o.versions);
    return config;
}

// A UDP socket bound to `address`; -1 with the reason printed.
int bind_udp(const SocketAddress& address) {
    const bool v4 = address.family == SocketAddress::Family::V4;
    const int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v4) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        // The port is a host-order number and needs `htons`, whereas the address bytes are in
        // network order already, as `inet_pton` wrote them, and are copied as they are.
        in->sin_port = htons(address.port);
        std::memcpy(&in->sin_addr, address.ip.data(), 4);
        length = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(address.port);
        std::memcpy(&in6->sin6_addr, address.ip.data(), 16);
        length = sizeof(sockaddr_in6);
    }
    // A failed `socket` is caught in the same test: the condition stops before `bind`, so no call
    // is made on a negative descriptor. On success the descriptor goes to the caller.
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        std::fprintf(stderr, "hallet_peer: cannot bind %s: %s\n", format_address(address).c_str(),
                     std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// Hashes data piece by piece, so neither an echo nor a body has to be held in memory. An object
// serves one digest: `finish` closes it, and no `update` may follow.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    // The object owns its context and the destructor frees it, so a copy would free the same
    // context twice.
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    void update(std::span<const std::uint8_t> data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
    std::array<std::uint8_t, 32> finish() {
        std::array<std::uint8_t, 32> out{};
        EVP_DigestFinal_ex(ctx_, out.data(), nullptr);
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

// Byte i of every stream the client sends.
std::uint8_t pattern_byte(std::uint64_t i) { return static_cast<std::uint8_t>((i * 131 + 7) ^ (i >> 11)); }

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(delay);
    // With `as_tuple` a cancelled timer comes back as an error value that is dropped here, so the
    // sleep ends early instead of throwing.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Sends `data`, waiting while it is too large for the path yet: the largest datagram grows as
// path MTU discovery finds room beyond the first 1200 bytes (for two seconds at most).
asio::awaitable<std::expected<void, hallet::connection::SendDatagramError>> send_datagram(
    const Connection& conn, hallet_proto::util::Bytes data) {
    const auto give_up = Clock::now() + std::chrono::seconds(2);
    for (;;) {
        // `data` is passed as an lvalue and kept, since the same datagram may have to be offered
        // again on the next turn.
        auto sent = conn.send_datagram(data);
        if (sent || sent.error().kind != hallet::connection::SendDatagramError::Kind::TooLarge ||
            Clock::now() > give_up) {
            co_return sent;
        }
        // Suspending here, rather than blocking, lets the endpoint work on the same thread. With
        // one thread, path MTU discovery could make no progress otherwise, and the limit this loop
        // waits for would not grow.
        co_await sleep_for(std::chrono::milliseconds(5));
    }
}

// Whether the handshake data tells of a resumed TLS session.
bool resumed(const std::expected<std::any, hallet::connection::ConnectionError>& data) {
    // The pointer form of `any_cast` gives null for another type instead of throwing, so a failed
    // handshake or foreign data simply counts as not resumed.
    const auto* hd = data ? std::any_cast<hallet_proto_tls::crypto::tls::HandshakeData>(&*data) : nullptr;
    return hd != nullptr && hd->resumed;
}

// The negotiated protocol in the handshake data, or "none".
std::string alpn_of(const std::expected<std::any, hallet::connection::ConnectionError>& data) {
    const auto* hd = data ? std::any_cast<hallet_proto_tls::crypto::tls::HandshakeData>(&*data) : nullptr;
    return hd && hd->protocol ? std::string(hd->protocol->begin(), hd->protocol->end()) : std::string("none");
}

std::string close_text(const std::optional<hallet::connection::ConnectionError>& reason) {
    return reason ? fmt::format("{}", *reason) : std::string("still open");
}

// ---- HTTP/3, the two shapes the benchmarks need -------------------------------------------

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    // The top two bits of the first byte tell the length: 00 for one byte, 01 for two, 10 for
    // four. The four-byte form is the longest written here, so `v` must be below 2^30.
    if (v < 64) {
        out.push_back(static_cast<std::uint8_t>(v));
    } else if (v < 16384) {
        // For 300 this gives 0x40 | 1 = 0x41, and the next line adds the low byte 0x2c.
        out.push_back(static_cast<std::uint8_t>(0x40 | v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    } else {
        // The most significant byte goes first and alone carries the length bits: 65536 becomes 80
        // 01 00 00.
        for (int shift = 24; shift >= 0; shift -= 8) {
            out.push_back(static_cast<std::uint8_t>((shift == 24 ? 0x80 : 0) | (v >> shift & 0xff)));
        }
    }
}

// A QPACK prefixed integer whose first byte carries `flags` above its `bits` low bits.
void put_prefixed(std::vector<std::uint8_t>& out, std::uint8_t flags, int bits, std::uint64_t v) {
    const std::uint64_t max = (1U << bits) - 1;
    // The comparison is strict because a prefix of all ones means that more bytes follow. With 4
    // bits, 14 fits into the first byte, while 15 is written as 15 and then a zero byte.
    if (v < max) {
        out.push_back(static_cast<std::uint8_t>(flags | v));
        return;
    }
    out.push_back(static_cast<std::uint8_t>(flags | max));
    // The remainder follows in groups of seven bits, lowest first, the top bit set on all but the
    // last. With 7 bits, 300 gives 0x7f, leaving 173, which becomes 0xad and 0x01.
    for (v -= max; v >= 128; v >>= 7) out.push_back(static_cast<std::uint8_t>(0x80 | (v & 0x7f)));
    out.push_back(static_cast<std::uint8_t>(v));
}

// A literal field line whose name is static entry `index` and whose value is plain text.
void put_literal(std::vector<std::uint8_t>& out, std::uint64_t index, std::string_view value) {
    put_prefixed(out, 0x50, 4, index);
    // The clear top bit says that the value is not Huffman-coded, which is why its bytes can be
    // copied unchanged. The length has the seven bits below, and more bytes from 127 on.
    put_prefixed(out, 0x00, 7, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

std::vector<std::uint8_t> frame(std::uint64_t type, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out;
    put_varint(out, type);
    put_varint(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Reads a QUIC varint from `data` at `at`; none when it runs past the end.
std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t> data, std::size_t& at) {
    if (at >= data.size()) return std::nullopt;
    // The top two bits are the power of two of the length: 1, 2, 4 or 8 bytes.
    const std::size_t len = std::size_t{1} << (data[at] >> 6);
    if (at + len > data.size()) return std::nullopt;
    // Masks the length bits off before the other bytes are shifted in: 0x41 0x2c gives 1 << 8 |
    // 0x2c = 300.
    std::uint64_t v = data[at] & 0x3f;
    for (std::size_t i = 1; i < len; ++i) v = v << 8 | data[at + i];
    // The position moves on success alone, so a caller that finds a varint cut short can try again
    // from the same place once more bytes are there.
    at += len;
    return v;
}

// Server: reads the request to its end, then HEADERS :status 200 and `bytes` of DATA, FIN.
asio::awaitable<void> answer_request(hallet::connection::BiStream stream, std::uint64_t bytes) {
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
        // The request is read and dropped without being parsed, so every request gets the same
        // answer. A read error ends the coroutine with nothing sent; an empty result is the
        // client's FIN.
        auto n = co_await stream.second.read(buf);
        if (!n) co_return;
        if (!*n) break;
    }
    // A complete frame in the layout that `frame` produces: type 1, length 3 and three bytes of
    // payload.
    static constexpr std::uint8_t kStatus200[] = {0x01, 0x03, 0x00, 0x00, 0xd9};
    if (!co_await stream.first.write_all(kStatus200)) co_return;
    constexpr std::size_t kChunk = 64 * 1024;
    std::vector<std::uint8_t> body(kChunk, 'x');
    // The header of a full chunk is the same each time, so it is built once, and the loop makes
    // another for a shorter last chunk.
    const std::vector<std::uint8_t> header = [] {
        std::vector<std::uint8_t> h;
        put_varint(h, 0);
        put_varint(h, kChunk);
        return h;
    }();
    // Each turn sends one DATA frame of at most 64 KiB from the same buffer, so memory use does
    // not grow with the body. For 100000 bytes the frames carry 65536 and 34464.
    for (std::uint64_t left = bytes; left > 0;) {
        const std::size_t n = left < kChunk ? static_cast<std::size_t>(left) : kChunk;
        std::vector<std::uint8_t> h;
        put_varint(h, 0);
        put_varint(h, n);
        if (!co_await stream.first.write_all(n == kChunk ? header : h)) co_return;
        if (!co_await stream.first.write_all(std::span(body).first(n))) co_return;
        left -= n;
    }
    (void)stream.first.finish();
    (void)co_await stream.first.acknowledged();
}

// ---- server ---------------------------------------------------------------------------------

struct ServerCounters {
    // Connections on different threads raise this, hence the atomic. `main` prints it after those
    // threads have been joined.
    std::atomic<std::uint64_t> handshakes{0};
};

asio::awaitable<void> echo_stream(hallet::connection::BiStream stream,
                                  std::shared_ptr<std::atomic<std::uint64_t>> bytes) {
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
        auto n = co_await stream.second.read(buf);
        // A read error and the client's FIN both end the loop, and in both cases the server's side
        // of the stream is then finished.
        if (!n || !*n) break;
        *bytes += **n;
        // The next read waits for this write, so a client that stops reading its echo stops the
        // server's reading too, and one buffer per stream is enough.
        if (!co_await stream.first.write_all(std::span(buf).first(**n))) co_return;
    }
    (void)stream.first.finish();
    (void)co_await stream.first.acknowledged();
}

asio::awaitable<void> accept_streams(Connection conn, const Options& o,
                                     std::shared_ptr<std::atomic<std::uint64_t>> bytes,
                                     std::shared_ptr<std::atomic<std::uint64_t>> streams) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // This fails once the connection has ended, which is how the loop, and this coroutine with
        // it, comes to its end.
        auto stream = co_await conn.accept_bi();
        if (!stream) co_return;
        ++*streams;
        // The HTTP/3 answers are not given the byte counter, so with `--h3-bulk` the summary line
        // counts streams but shows 0 bytes echoed. Either way the stream gets a coroutine of its
        // own, so a slow one does not delay the next accept.
        if (o.h3_bulk) {
            asio::co_spawn(executor, answer_request(std::move(*stream), *o.h3_bulk), asio::detached);
        } else {
            asio::co_spawn(executor, echo_stream(std::move(*stream), bytes), asio::detached);
        }
    }
}

// `retried`: the client came back with our Retry's token.
asio::awaitable<void> serve_connection(hallet::connection::Connecting connecting, bool retried, const Options& o,
                                       ServerCounters& counters) {
    const std::string who = format_address(connecting.remote_address());
    // The handshake data is fetched before the wait for the connection. A failure here is not
    // tested: `alpn_of` and `resumed` accept an error and report "none" and false.
    auto data = co_await connecting.handshake_data();
    auto established = co_await connecting.established();
    if (!established) {
        if (!o.quiet) {
            std::printf("%s: handshake failed: %s\n", who.c_str(), fmt::format("{}", established.error()).c_str());
        }
        co_return;
    }
    Connection conn = std::move(*established);
    // Counted after the check above, so failed handshakes are missing from the total at exit.
    ++counters.handshakes;
    const std::string alpn = alpn_of(data);
    if (!o.quiet) {
        std::printf("%s: handshake done, ALPN %s%s%s\n", who.c_str(), alpn.c_str(), retried ? ", Retry: yes" : "",
                    resumed(data) ? ", resumed" : "");
        if (const auto header = conn.copy_ppv2_header()) {
            std::string hex;
            for (const std::uint8_t b : *header) hex += fmt::format("{:02x}", b);
            std::printf("%s: PROXY v2 header %s\n", who.c_str(), hex.c_str());
        }
    }
    // The stream coroutines are detached and may outlast this one, so the counters are shared
    // rather than locals referred to from there.
    auto bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto streams = std::make_shared<std::atomic<std::uint64_t>>(0);
    asio::co_spawn(co_await asio::this_coro::executor, accept_streams(conn, o, bytes, streams), asio::detached);
    // HTTP/3: the control stream, its type and an empty SETTINGS frame, open while the
    // connection lives (a peer treats its end as a connection error). Requests are served
    // meanwhile, even when the client's stream limit holds the control stream back.
    std::optional<hallet::send_stream::SendStream> control;
    if (o.h3_bulk) {
        static constexpr std::uint8_t kControlStream[] = {0x00, 0x04, 0x00};
        auto opened = co_await conn.open_uni();
        // The stream is moved to the outer variable only after all its bytes were written. That
        // variable lives as long as this coroutine, beyond the datagram loop, and so holds the
        // stream open.
        if (opened && co_await opened->write_all(kControlStream)) control = std::move(*opened);
        if (!control && !o.quiet) std::printf("%s: no HTTP/3 control stream\n", who.c_str());
    }
    // The datagram echo runs until the connection ends, and then tells how it ended.
    std::uint64_t datagrams = 0;
    for (;;) {
        // Besides feeding the echo, this is where the coroutine waits for the end of the
        // connection, so it runs even when the client sends no datagram. Each echo is sent before
        // the next datagram is read.
        auto d = co_await conn.read_datagram();
        if (!d) break;
        ++datagrams;
        (void)co_await send_datagram(conn, std::move(*d));
    }
    if (o.quiet) co_return;
    // Stream coroutines may still be running at this point, so these are the counts at the moment
    // of printing.
    std::printf("%s: streams %" PRIu64 ", %" PRIu64 " bytes echoed\n%s: datagrams %" PRIu64 " echoed\n%s: close: %s\n",
                who.c_str(), streams->load(), bytes->load(), who.c_str(), datagrams, who.c_str(),
                close_text(conn.close_reason()).c_str());
    std::fflush(stdout);
}

asio::awaitable<void> accept_loop(Endpoint endpoint, const Options& o, ServerCounters& counters) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // An empty result means that the endpoint accepts no more, and it ends the loop.
        auto incoming = co_await endpoint.accept();
        if (!incoming) co_return;
        // With `--retry` a client passes here twice: its first Initial is answered with a Retry
        // and forgotten, and its second, which carries the token, arrives as a new incoming
        // connection with a validated address.
        if (o.retry && !incoming->remote_address_validated()) {
            (void)std::move(*incoming).retry();
            continue;
        }
        const bool retried = o.retry;  // only a validated address gets this far with Retry on
        // A connection that cannot be accepted is passed over without a line, and the loop goes on
        // with the next.
        auto connecting = std::move(*incoming).accept();
        if (connecting) {
            asio::co_spawn(executor, serve_connection(std::move(*connecting), retried, o, counters), asio::detached);
        }
    }
}

// ---- client ---------------------------------------------------------------------------------

// The client's socket as the endpoint sees it, noting the long-header packets the endpoint
// does not report: a Retry and a Version Negotiation.
class WatchedSocket final : public hallet::runtime::AsyncUdpSocket {
public:
    explicit WatchedSocket(std::shared_ptr<hallet::runtime::AsyncUdpSocket> real) : real_(std::move(real)) {}
    [[nodiscard]] std::string debug_string() const override { return "WatchedSocket"; }
    [[nodiscard]] std::unique_ptr<hallet::runtime::UdpPoller> create_io_poller() override {
        return real_->create_io_poller();
    }
    [[nodiscard]] std::expected<void, std::error_code> try_send(const hallet::runtime::UdpTransmit& t) override {
        // Counted before the real send and whatever its result, so the number tells of attempts,
        // not of packets that left.
        ++sends_started;
        return real_->try_send(t);
    }
    [[nodiscard]] hallet::runtime::Poll<std::expected<std::size_t, std::error_code>> poll_recv(
        const std::shared_ptr<hallet::runtime::Waker>& waker, std::span<const std::span<std::uint8_t>> buffers,
        std::span<hallet::runtime::RecvMeta> meta) override {
        auto polled = real_->poll_recv(waker, buffers, meta);
        // The outer test is for a poll that has something ready, the inner one for a receive
        // without error; only then do the buffers hold datagrams. Each is cut to the length
        // received, since a buffer can be larger than its content.
        if (polled && *polled) {
            for (std::size_t i = 0; i < **polled; ++i) note(buffers[i].first(meta[i].len));
        }
        return polled;
    }
    [[nodiscard]] std::expected<SocketAddress, std::error_code> local_addr() const override {
        return real_->local_addr();
    }
    [[nodiscard]] std::size_t max_transmit_segments() const override { return real_->max_transmit_segments(); }
    [[nodiscard]] std::size_t max_receive_segments() const override { return real_->max_receive_segments(); }
    [[nodiscard]] bool may_fragment() const override { return real_->may_fragment(); }
    [[nodiscard]] hallet::runtime::SocketBuffers buffers() const override { return real_->buffers(); }
    [[nodiscard]] std::uint64_t receive_drops() const override { return real_->receive_drops(); }

    std::atomic<bool> retry{false};
    // Sends begun, and their count when this side closed: a later send carries the close.
    std::atomic<std::uint64_t> sends_started{0};
    // Not atomic: `run_client` sets it before its result is ready, and `main` reads it after
    // taking that result from the future, which puts the two in order.
    std::optional<std::uint64_t> sends_at_close;
    // Guards `vn_versions`, which the receive path fills while `run_client` may be printing it.
    std::mutex mutex;
    std::vector<std::uint32_t> vn_versions;

private:
    void note(std::span<const std::uint8_t> d) {
        // The top bit marks a long header. Seven bytes are the least that holds the first byte,
        // the version and the two connection id lengths, so the fixed offsets below stay within
        // the datagram.
        if (d.size() < 7 || (d[0] & 0x80) == 0) return;
        const std::uint32_t version = std::uint32_t{d[1]} << 24 | std::uint32_t{d[2]} << 16 | std::uint32_t{d[3]} << 8 |
                                      d[4];
        const unsigned type = (d[0] >> 4) & 3;
        // Version zero marks a Version Negotiation packet, whose list of versions starts after the
        // two connection ids. The first list that was seen is kept, and later ones are ignored.
        if (version == 0) {
            std::lock_guard lock(mutex);
            if (!vn_versions.empty()) return;
            std::size_t at = 5;
            // `at` stands on a length byte and steps over it and the id. With two ids of 8 bytes
            // it goes from 5 to 14, then to 23, where the versions begin.
            at += std::size_t{1} + d[at];  // destination id
            if (at >= d.size()) return;
            at += std::size_t{1} + d[at];  // source id
            // The length comes from the network, so each turn checks that four whole bytes remain;
            // a shorter rest is left unread.
            for (; at + 4 <= d.size(); at += 4) {
                vn_versions.push_back(std::uint32_t{d[at]} << 24 | std::uint32_t{d[at + 1]} << 16 |
                                      std::uint32_t{d[at + 2]} << 8 | d[at + 3]);
            }
            return;
        }
        // Retry is long-header type 3 in version 1 and its drafts, type 0 in version 2.
        if ((version == 0x6b3343cf && type == 0) || (version != 0x6b3343cf && type == 3)) retry = true;
    }

    std::shared_ptr<hallet::runtime::AsyncUdpSocket> real_;
};

// The defaults describe failure, so a stream that breaks off early is reported as a mismatch
// without further work. `error` is empty when reading ended with a FIN.
struct StreamResult {
    std::uint64_t id = 0;
    std::uint64_t received = 0;
    bool fin = false;
    bool match = false;
    std::string error;
};

asio::awaitable<StreamResult> echo_one(Connection conn, std::uint64_t bytes) {
    StreamResult result;
    auto stream = co_await conn.open_bi();
    if (!stream) {
        result.error = fmt::format("{}", stream.error());
        co_return result;
    }
    result.id = stream->first.id().value();
    Sha256 sent;
    Sha256 received;
    // Writing has a coroutine of its own because the echo must be read meanwhile. The server stops
    // reading when its echo is not taken, so a client that wrote everything first could wait
    // forever once the windows are full. The lambda captures nothing: its arguments live in the
    // coroutine, which outlasts the lambda object.
    auto writer = [](hallet::send_stream::SendStream send, std::uint64_t n) -> asio::awaitable<void> {
        std::vector<std::uint8_t> chunk(64 * 1024);
        for (std::uint64_t at = 0; at < n;) {
            // The last piece is shorter: 150000 bytes go out as 65536, 65536 and 18928.
            const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), n - at));
            // The content depends on the position alone, so it can be made again for the check
            // instead of being stored. The shifted term keeps it from repeating every 256 bytes:
            // byte 0 is 7, but byte 2048 is 7 ^ 1 = 6.
            for (std::size_t i = 0; i < len; ++i) chunk[i] = pattern_byte(at + i);
            // A failed write ends the writer silently; what becomes of the stream is judged by the
            // reading side below.
            if (!co_await send.write_all(std::span(chunk).first(len))) co_return;
            at += len;
        }
        (void)send.finish();
        (void)co_await send.acknowledged();
    };
    asio::co_spawn(co_await asio::this_coro::executor, writer(std::move(stream->first), bytes), asio::detached);
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
        auto n = co_await stream->second.read(buf);
        if (!n) {
            result.error = fmt::format("{}", n.error());
            break;
        }
        if (!*n) {
            result.fin = true;
            break;
        }
        // Hashed as it arrives, so the echo is not kept in memory. Its length is counted alongside
        // and tested before the digests are compared.
        received.update(std::span(buf).first(**n));
        result.received += **n;
    }
    // What was sent is hashed only once the echo is whole, in pieces: hashing it up front
    // would hold this thread (and the endpoint on it) for as long as a large echo takes.
    if (result.fin && result.received == bytes) {
        for (std::uint64_t at = 0; at < bytes;) {
            // `buf` is free again after the last read and is reused for the pieces. Where they are
            // cut does not matter to the digest, so they need not match the pieces that were read.
            const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), bytes - at));
            for (std::size_t i = 0; i < len; ++i) buf[i] = pattern_byte(at + i);
            sent.update(std::span(buf).first(len));
            at += len;
        }
        result.match = sent.finish() == received.finish();
    }
    co_return result;
}

asio::awaitable<bool> datagram_run(Connection conn, const Options& o) {
    const auto start = Clock::now();
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::vector<std::uint8_t> payload(o.dgram_size, 0x5a);
    while (received < o.datagrams) {
        // At most 64 datagrams are unanswered at a time. One that is lost, or comes back with
        // another size, keeps its place, so after 64 such losses nothing more is sent and the
        // silence below ends the run.
        while (sent < o.datagrams && sent - received < 64) {
            auto failed = co_await send_datagram(conn, hallet_proto::util::Bytes::copy_from(payload));
            if (!failed) {
                std::printf("datagram %" PRIu64 " not sent: %s\n", sent, fmt::format("{}", failed.error()).c_str());
                co_return false;
            }
            ++sent;
        }
        // The run ends when no echo comes within a second: the missing ones are lost.
        asio::steady_timer silence(co_await asio::this_coro::executor);
        silence.expires_after(std::chrono::seconds(1));
        // The first of the two to complete cancels the other, and index 0 of the result is the
        // datagram. The timer is new on each turn, so the second counts from the latest echo, not
        // from the start.
        auto next = co_await (conn.read_datagram() || silence.async_wait(asio::as_tuple(asio::use_awaitable)));
        auto* d = std::get_if<0>(&next);
        if (d == nullptr || !*d) break;
        if ((*d)->size() == o.dgram_size) ++received;
    }
    // When datagrams are missing, the elapsed time includes the final second of silence, which
    // lowers the rate shown.
    std::printf("datagrams %" PRIu64 "/%" PRIu64 " (%.0f/s)\n", received, sent,
                static_cast<double>(received) / std::max(seconds_since(start), 1e-9));
    // Compared with the number asked for, not with the number sent, so a run that stopped early
    // fails.
    co_return received == o.datagrams;
}

asio::awaitable<bool> h3_get(Connection conn, const Options& o) {
    // https://authority/path
    std::string_view url = o.h3_get;
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    const auto slash = url.find('/');
    const std::string authority(url.substr(0, slash));
    const std::string path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    std::vector<std::uint8_t> fields = {0x00, 0x00, 0xd1, 0xd7};  // GET, https
    put_literal(fields, 0, authority);
    // The path "/" has an entry of its own and takes one byte. Another path is written out after
    // the name's index.
    if (path == "/") {
        fields.push_back(0xc1);
    } else {
        put_literal(fields, 1, path);
    }
    auto stream = co_await conn.open_bi();
    if (!stream) co_return false;
    // The clock starts with the request, so the rate leaves out the handshake and the opening of
    // the stream.
    const auto start = Clock::now();
    if (!co_await stream->first.write_all(frame(1, fields))) co_return false;
    (void)stream->first.finish();
    // Frames are parsed from a buffer that keeps only the unparsed tail.
    std::vector<std::uint8_t> pending;
    std::vector<std::uint8_t> buf(64 * 1024);
    std::uint64_t body = 0;
    Sha256 body_digest;
    // Payload bytes of the current DATA frame that have not arrived yet. They are counted directly
    // from the read buffer and do not pass through `pending`, which therefore stays small for a
    // large body.
    std::uint64_t skip_data = 0;
    bool fin = false;
    bool key_update = o.key_update;
    for (;;) {
        auto n = co_await stream->second.read(buf);
        if (!n) break;
        // Tried after each successful read until the connection accepts it, then dropped, so at
        // most one update is started.
        if (key_update && conn.force_key_update()) {
            key_update = false;
            std::printf("key update: started\n");
        }
        if (!*n) {
            fin = true;
            break;
        }
        std::span<const std::uint8_t> in = std::span(buf).first(**n);
        // If a frame still lacks 64536 bytes and 65536 arrive, the first 64536 belong to its body
        // and the remaining 1000 are parsed as the next frames.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(skip_data, in.size()));
        body += take;
        if (o.digest) body_digest.update(in.first(take));
        skip_data -= take;
        in = in.subspan(take);
        pending.insert(pending.end(), in.begin(), in.end());
        std::size_t at = 0;
        while (skip_data == 0) {
            // A trial position: `at` follows only when type and length are both complete, so a
            // header split between two reads stays in `pending` and is parsed again with the next
            // bytes.
            std::size_t next = at;
            const auto type = read_varint(pending, next);
            const auto length = type ? read_varint(pending, next) : std::nullopt;
            if (!length) break;
            if (*type == 0) {
                at = next;
                // A DATA frame need not be complete: what is there is counted now and the rest is
                // left to `skip_data`, which also ends this loop. A length of 0 consumes just the
                // header, and parsing goes on.
                const std::size_t here = static_cast<std::size_t>(
                    std::min<std::uint64_t>(*length, pending.size() - at));
                body += here;
                if (o.digest) body_digest.update(std::span(pending).subspan(at, here));
                at += here;
                skip_data = *length - here;
            } else {
                // Other frames, the response's HEADERS among them, are stepped over once they are
                // complete. Their content is not looked at, so the response status has no
                // influence on the result.
                if (next + *length > pending.size()) break;
                at = next + *length;
            }
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    }
    const double elapsed = seconds_since(start);
    std::string digest;
    if (o.digest) {
        digest = ", sha256 ";
        for (const std::uint8_t b : body_digest.finish()) digest += fmt::format("{:02x}", b);
    }
    std::printf("h3: %" PRIu64 " body bytes%s%s in %.3f s = %.1f MiB/s\n", body, fin ? ", FIN" : ", no FIN",
                digest.c_str(), elapsed, static_cast<double>(body) / (1 << 20) / std::max(elapsed, 1e-9));
    // The request counts as done when the stream ended with a FIN; a read error leaves this false,
    // whatever amount of body had arrived.
    co_return fin;
}

struct ClientEndpoint {
    Endpoint endpoint;
    // The same object that the endpoint sends and receives through, held here so that its notes
    // can be read from outside.
    std::shared_ptr<WatchedSocket> watched;
};

// A client endpoint on a socket of its own, bound to the wildcard of `remote`'s family.
std::optional<ClientEndpoint> client_endpoint(const Options& o,
                                              const std::shared_ptr<hallet::runtime::Runtime>& runtime,
                                              const hallet_proto::config::ClientConfig& config) {
    const SocketAddress remote = *parse_address(o.address);
    // The local socket must be of the remote's family to reach it. Port 0 gives each endpoint a
    // port of its own.
    const int fd = bind_udp(remote.family == SocketAddress::Family::V4 ? SocketAddress::v4({}, 0)
                                                                       : SocketAddress::v6({}, 0));
    if (fd < 0) return std::nullopt;
    auto wrapped = runtime->wrap_udp_socket(fd, hallet::runtime::SocketOptions{});
    if (!wrapped) {
        std::fprintf(stderr, "hallet_peer: %s\n", wrapped.error().message().c_str());
        return std::nullopt;
    }
    auto watched = std::make_shared<WatchedSocket>(std::move(*wrapped));
    auto endpoint = Endpoint::with_socket(endpoint_config(o), nullptr, watched, runtime);
    if (!endpoint) {
        std::fprintf(stderr, "hallet_peer: %s\n", endpoint.error().message().c_str());
        return std::nullopt;
    }
    // `connect` is called without a configuration later on, so the default must be set before the
    // endpoint is handed out.
    endpoint->set_default_client_config(config);
    return ClientEndpoint{std::move(*endpoint), std::move(watched)};
}

// N connections, P at a time, each on an endpoint of its worker's own (one client address per
// connection, as ngpeer does, so that servers keyed by address tell them apart).
asio::awaitable<int> run_handshakes(const Options& o, std::shared_ptr<hallet::runtime::Runtime> runtime,
                                    hallet_proto::config::ClientConfig config) {
    const SocketAddress remote = *parse_address(o.address);
    const auto start = Clock::now();
    // Workers draw numbers from this shared counter until it reaches the total, so a slow
    // handshake does not hold up the others' share. Workers beyond the number of handshakes find
    // nothing to do and end.
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> failed{0};
    std::atomic<std::uint64_t> workers{0};
    // The worker refers to the counters and to this lambda object, all of which live in the frame
    // of `run_handshakes`. That frame must not end before the last worker has, which the wait on
    // `workers` below ensures.
    auto worker = [&]() -> asio::awaitable<void> {
        while (next++ < *o.handshakes) {
            auto client = client_endpoint(o, runtime, config);
            // A client endpoint that could not be made is turned into a connect error, so that
            // both failures are counted in one place.
            auto connecting = client ? client->endpoint.connect(remote, o.server_name)
                                     : std::expected<hallet::connection::Connecting, hallet::endpoint::ConnectError>(
                                           std::unexpected(hallet::endpoint::ConnectError{}));
            if (!connecting) {
                ++failed;
                continue;
            }
            auto conn = co_await connecting->established();
            if (conn) {
                ++done;
                conn->close(hallet_proto::VarInt(0), {});
            } else {
                ++failed;
            }
        }
        --workers;
    };
    const auto executor = co_await asio::this_coro::executor;
    for (std::uint64_t i = 0; i < o.parallel; ++i) {
        // Raised before the worker is spawned, so the count cannot read zero while a worker has
        // yet to start.
        ++workers;
        asio::co_spawn(executor, worker(), asio::detached);
    }
    while (workers > 0) co_await sleep_for(std::chrono::milliseconds(1));
    const double elapsed = seconds_since(start);
    std::printf("handshakes: %" PRIu64 " done, %" PRIu64 " failed in %.3f s = %.1f/s\n", done.load(), failed.load(),
                elapsed, static_cast<double>(done) / std::max(elapsed, 1e-9));
    co_return failed == 0 ? 0 : 1;
}

asio::awaitable<int> run_client(Endpoint endpoint, const Options& o, std::shared_ptr<WatchedSocket> watched) {
    const SocketAddress remote = *parse_address(o.address);
    const auto start = Clock::now();
    auto connecting = endpoint.connect(remote, o.server_name);
    if (!connecting) {
        std::printf("close: %s\n", fmt::format("{}", connecting.error()).c_str());
        co_return 1;
    }
    auto data = co_await connecting->handshake_data();
    auto established = co_await connecting->established();
    // The list is printed when the handshake fails, which is when it explains something. The lock
    // is needed because the endpoint may still be receiving on another thread.
    const auto vn_line = [&] {
        std::lock_guard lock(watched->mutex);
        if (watched->vn_versions.empty()) return;
        std::string list;
        for (const std::uint32_t v : watched->vn_versions) list += " " + version_text(v);
        std::printf("VN:%s\n", list.c_str());
    };
    if (!established) {
        vn_line();
        std::printf("Retry: %s\nclose: %s\n", watched->retry ? "yes" : "no",
                    fmt::format("{}", established.error()).c_str());
        co_return 1;
    }
    Connection conn = std::move(*established);
    const std::string alpn = alpn_of(data);
    std::printf("ALPN: %s\nversion: %s\nRetry: %s\nresumed: %s\nhandshake: %.3f ms\n", alpn.c_str(),
                version_text(o.versions.empty() ? 1 : o.versions.front()).c_str(), watched->retry ? "yes" : "no",
                resumed(data) ? "yes" : "no", seconds_since(start) * 1e3);
    bool ok = true;
    if (o.streams > 0) {
        const auto streams_start = Clock::now();
        // Sized before any stream starts, so each completion writes to a slot of its own without a
        // lock and no slot moves. The handlers refer to this frame, which waits for them below.
        std::vector<StreamResult> results(o.streams);
        std::atomic<std::uint64_t> finished{0};
        const auto executor = co_await asio::this_coro::executor;
        for (std::uint64_t i = 0; i < o.streams; ++i) {
            asio::co_spawn(executor, echo_one(conn, o.echo), [&, i](std::exception_ptr, StreamResult r) {
                results[i] = std::move(r);
                // Raised after the result is stored, so once the count is complete the results can
                // be read. A stream that ended with an exception counts too, with a default result
                // that fails the check.
                ++finished;
            });
        }
        while (finished < o.streams) co_await sleep_for(std::chrono::milliseconds(1));
        std::uint64_t bytes = 0;
        bool intact = true;
        for (const StreamResult& r : results) {
            bytes += r.received;
            intact = intact && r.match;
            // Up to ten streams each get a line; with more, only the damaged ones do.
            if (o.streams <= 10 || !r.match) {
                std::printf("stream %" PRIu64 ": %" PRIu64 " bytes%s%s, sha256 %s\n", r.id, r.received,
                            r.fin ? ", FIN" : "", r.error.empty() ? "" : (", " + r.error).c_str(),
                            r.match ? "match" : "MISMATCH");
            }
        }
        const double elapsed = seconds_since(streams_start);
        std::printf("streams: %" PRIu64 " echoed %s, %" PRIu64 " bytes back in %.3f s = %.1f MiB/s\n", o.streams,
                    intact ? "intact" : "DAMAGED", bytes, elapsed,
                    static_cast<double>(bytes) / (1 << 20) / std::max(elapsed, 1e-9));
        ok = ok && intact;
    }
    // The run stands before `ok` in the condition, so that it happens even when an earlier phase
    // failed.
    if (o.datagrams > 0) ok = co_await datagram_run(conn, o) && ok;
    if (!o.h3_get.empty()) ok = co_await h3_get(conn, o) && ok;
    if (o.linger_s > 0) {
        asio::steady_timer linger(co_await asio::this_coro::executor);
        // Waiting for an incoming stream serves to notice the end of the connection, which makes
        // the accept fail and cuts the linger short. Otherwise the timer ends it.
        linger.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.linger_s)));
        (void)co_await (conn.accept_bi() || linger.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
    std::printf("path MTU: %u\n", static_cast<unsigned>(conn.stats().path.current_mtu));
    // A connection that has already ended, by an idle time-out for example, is reported with its
    // own reason and not closed again.
    if (const auto reason = conn.close_reason()) {
        std::printf("close: %s\n", close_text(reason).c_str());
    } else {
        // The count is taken before the close. Taken after it, it might already include the packet
        // that carries the close, and `main` would go on waiting for another.
        watched->sends_at_close = watched->sends_started.load();
        conn.close(hallet_proto::VarInt(0), {});
        std::printf("close: closed locally: 0\n");
    }
    co_return ok ? 0 : 1;
}

// One connection, or with --resume two in a row on the same configuration (its ticket cache).
asio::awaitable<int> run_clients(Endpoint endpoint, const Options& o, std::shared_ptr<WatchedSocket> watched) {
    // The first run gets a copy of the endpoint handle, so the second connects from the same
    // endpoint with the same default configuration. Where the first failed, its status is returned
    // and no second connection is made.
    const int first = co_await run_client(endpoint, o, watched);
    if (!o.resume || first != 0) co_return first;
    std::printf("-- again\n");
    co_return co_await run_client(std::move(endpoint), o, std::move(watched));
}

}  // namespace

int main(int argc, char** argv) {
    // Standard output to a pipe is fully buffered by default. Line by line, a script can wait for
    // "listening on" while the server runs.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ::signal(SIGPIPE, SIG_IGN);
    if (argc >= 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::fputs(kUsage, stderr);
        return 0;
    }
    const std::optional<Options> parsed = parse(argc, argv);
    if (!parsed) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const Options& o = *parsed;
    if (o.log) kestrune::common::logging::set_sink(std::make_shared<VerboseSink>());
    asio::io_context io(static_cast<int>(o.threads));
    auto runtime = std::make_shared<hallet::runtime::TaskRuntime>(io.get_executor());
    const SocketAddress address = *parse_address(o.address);
    int status = 0;
    if (o.server) {
        auto config = server_config(o);
        const int fd = bind_udp(address);
        if (!config || fd < 0) return 1;
        auto endpoint = Endpoint::create(endpoint_config(o), config, fd, runtime);
        if (!endpoint) {
            std::fprintf(stderr, "hallet_peer: %s\n", endpoint.error().message().c_str());
            return 1;
        }
        // The address is asked from the endpoint, since with port 0 the real port is known only
        // after the bind.
        std::printf("listening on %s\n", format_address(*endpoint->local_addr()).c_str());
        ServerCounters counters;
        // The coroutine is only queued here and starts when `io.run()` is called below, so the
        // signal handler and the timer are in place before the first connection.
        asio::co_spawn(io, accept_loop(*endpoint, o, counters), asio::detached);
        asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
        asio::steady_timer stop_timer(io);
        if (o.duration_s > 0) {
            stop_timer.expires_after(
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration_s)));
            stop_timer.async_wait([&](const boost::system::error_code& e) {
                // A cancelled timer reports an error, and only a real expiry may stop the server.
                if (!e) io.stop();
            });
        }
        std::vector<std::thread> threads;
        // Starts at 1 because the main thread runs the loop as well: with `--threads 4` three
        // threads are started here.
        for (std::size_t i = 1; i < o.threads; ++i) threads.emplace_back([&] { io.run(); });
        io.run();
        // The coroutines refer to `counters`, a local of this block, so no thread may still run
        // the loop when it is printed and destroyed.
        for (auto& t : threads) t.join();
        std::printf("server: %" PRIu64 " handshakes, %zu connections open\n", counters.handshakes.load(),
                    endpoint->open_connections());
    } else {
        const auto config = client_config(o);
        if (!config) return 1;
        std::optional<ClientEndpoint> client;
        // With `--handshakes` each connection makes its own endpoint, so `client` stays empty; the
        // code below must test it before use.
        if (!o.handshakes) {
            client = client_endpoint(o, runtime, *config);
            if (!client) return 1;
        }
        auto future = o.handshakes
                          ? asio::co_spawn(io, run_handshakes(o, runtime, *config), asio::use_future)
                          : asio::co_spawn(io, run_clients(client->endpoint, o, client->watched), asio::use_future);
        std::vector<std::thread> threads;
        // Starts at 0, unlike the server's loop: the main thread blocks on the future and runs
        // none of the work itself.
        for (std::size_t i = 0; i < o.threads; ++i) threads.emplace_back([&] { io.run(); });
        const auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.time_limit_s));
        if (future.wait_for(limit) != std::future_status::ready) {
            std::printf("timed out after %.1f s\n", o.time_limit_s);
            status = 1;
        } else {
            // Takes the coroutine's exit status; an exception that ended the coroutine would be
            // thrown again here.
            status = future.get();
            // The close goes out before the process ends; like the reference client, the
            // process does not stay for the draining period after it.
            const auto close_sent = [&] {
                const auto& w = *client->watched;
                // `sends_at_close` is empty when this side did not close the connection. The wait
                // below then ends when no connection is open, or after its 500 ms.
                return w.sends_at_close && w.sends_started.load() > *w.sends_at_close;
            };
            const auto give_up = Clock::now() + std::chrono::milliseconds(500);
            while (client && client->endpoint.open_connections() > 0 && !close_sent() && Clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        // Needed before the joins: endpoints with timers or sockets pending can keep the loop
        // busy, and after a time-out the client's coroutine is still running.
        io.stop();
        for (auto& t : threads) t.join();
    }
    std::fflush(stdout);
    // Connections still open belong to a stopped loop; the process ends without unwinding them.
    std::_Exit(status);
}
