// ngpeer: the libngtcp2 test peer (support/ngtcp2_peer) on a UDP socket, as a server or a
// client, for runs against our endpoint and the reference programs on loopback. Its options
// are `kUsage` below (`ngpeer --help`).

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datagram_view.hpp"
#include "peer_loop.hpp"
#include "support/fake_tool.hpp"
#include "support/ngtcp2_peer/ngtcp2_peer.hpp"
#include "tools/peer_options.hpp"
#include "udp_socket.hpp"

namespace {

using kestrune::testing::Ngtcp2Peer;
using kestrune::testing::Ngtcp2PeerConfig;
using kestrune::testing::PeerAddress;
using kestrune::tools::kMillisecond;
using kestrune::tools::kSecond;
using kestrune::tools::mib_per_s;
using kestrune::tools::ReceiveBatch;
using kestrune::tools::seconds;
using kestrune::tools::serve_timeout;
using kestrune::tools::stream_line;
using kestrune::tools::TransmitBatcher;
using kestrune::tools::UdpSocket;
using kestrune::tools::version_text;
using kestrune::tools::wait;
using kestrune::tools::with_hex_code;
namespace tools = kestrune::tools;

// Set to 1 by the handler main installs for SIGINT and SIGTERM; the loops of both roles take it as
// the sign to stop. A signal handler may write a volatile sig_atomic_t, and little else.
volatile sig_atomic_t g_stop = 0;

constexpr const char* kUsage = R"(usage: ngpeer server [--listen ADDR:PORT] [options]
       ngpeer client --connect ADDR:PORT [options]

Both roles:
  --alpn NAME            the one protocol offered or accepted (default zuk/1.0)
  --ciphers PRIORITY     GnuTLS priority string (default TLS 1.3 with every suite)
  --keylog FILE          appends the TLS secrets to FILE (NSS key log format)
  --max-udp-payload N    the largest datagram sent (default 1452)
  --idle-timeout MS      the idle time-out offered (default 30000)
  --duration S           stops after S seconds (server: its run; client: the open-ended
                         jobs below, --datagrams 0 and --handshakes 0, and idle connections)
  --log                  the library's own log on stderr
  --quiet                server: no line per connection, only the summary at exit
Server (listens on 127.0.0.1:0 by default):
  --version HEX[,HEX]... the versions it accepts (default every version the library knows);
                         others are answered with Version Negotiation
  --retry                answers each Initial without a token with a Retry
  --reset-after MS       forgets each connection MS after its handshake and answers its
                         packets with stateless resets
  --cert FILE --key FILE its certificate chain and key in PEM (default: a fresh ECDSA
                         P-256 certificate for localhost, 127.0.0.1 and ::1)
  Every stream and datagram is echoed. A PROXY v2 header before a datagram is cut off; the
  first one of each client address is printed.
Client:
  --bind ADDR[:PORT]     the local address (default the wildcard of the server's family)
  --server-name NAME     the TLS server name (default localhost)
  --version HEX          the version it offers (default 1)
  --echo BYTES           sends BYTES on each stream with a FIN and checks the echo (SHA-256)
  --streams N            that many streams (default 1 with --echo)
  --datagrams N          sends N DATAGRAM frames (0: until --duration ends) and counts their
  --dgram-size S         echoes, S bytes each (default 1200),
  --in-flight K          at most K unanswered at a time (default 64)
  --handshakes N         N connections (0: until --duration ends), each closed (code 0) once
  --parallel P           its handshake completes, P at a time (default 1)
  --idle-connections N   opens N connections (P at a time, default 100), echoes 1 KiB on
                         each, then keeps them open with keep-alives until --duration,
                         SIGTERM or SIGINT
  --ppv2 MODE            a PROXY v2 header before each datagram: none, proxy:IP:PORT (the
                         source it names), local (LOCAL command), garbage (a length past
                         the datagram's end), rotate[:IP:PORT] (the source port one higher
                         on every datagram, from 203.0.113.9:555 by default)
  --rebind-after-retry   moves to a new local port after a Retry (the server should then
                         refuse the token)
  --time-limit S         gives up after S seconds (default 60): "timed out"

The server prints "listening on ADDR:PORT", each connection's handshake, streams, datagrams
and close, and at exit its system calls and ECN counts. The client prints the ALPN, the
version, "Retry: yes|no", a Version Negotiation's list ("VN: ..."), each stream's end and
SHA-256 check, rates, how the connection ended ("close: closed by peer: 11 (0xb) reason")
and the ECN codepoints sent and received.
Exit status: 0 done, 1 a check failed or timed out, 2 usage.
)";

// Adds this peer's own flags to those parse_shared_flag fills in. The optional numbers tell a flag
// that was not given from one given as 0: --reset-after 0 forgets a connection on its first turn
// after the handshake, while leaving the flag out keeps it.
struct Options : tools::PeerOptions {
    std::string alpn = "zuk/1.0";
    std::optional<std::string> ciphers;
    std::string keylog;
    // server
    std::vector<std::uint32_t> versions;
    std::optional<std::uint64_t> reset_after_ms;
    // client
    std::uint32_t version = 1;
    // Unset means no handshake run; 0 means one without a fixed count, which run() turns into
    // UINT64_MAX.
    std::optional<std::uint64_t> handshakes;
    std::optional<std::uint64_t> idle_connections;
};

void print_usage() { std::fputs(kUsage, stderr); }

// Parses the command line; none after printing why.
std::optional<Options> parse(int argc, char** argv) {
    if (argc < 2) return std::nullopt;
    Options o;
    const std::string_view role = argv[1];
    if (role != "server" && role != "client") return std::nullopt;
    o.server = role == "server";
    for (int i = 2; i < argc; ++i) {
        // Shared flags go first. Taken moves on to the next argument, while NotShared only leaves
        // the switch, so the code below sees just the flags the shared parser did not know.
        switch (tools::parse_shared_flag(argc, argv, i, o, "ngpeer")) {
            case tools::FlagResult::Taken: continue;
            case tools::FlagResult::Bad: return std::nullopt;
            case tools::FlagResult::NotShared: break;
        }
        const std::string_view flag = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "ngpeer: %s needs a value\n", argv[i]);
            return std::nullopt;
        }
        const std::string_view value = argv[++i];
        bool ok = true;
        if (flag == "--alpn")
            o.alpn = value;
        else if (flag == "--ciphers")
            o.ciphers = std::string(value);
        else if (flag == "--keylog")
            o.keylog = value;
        else if (flag == "--reset-after")
            ok = tools::parse_value(value, o.reset_after_ms);
        else if (flag == "--handshakes")
            ok = tools::parse_value(value, o.handshakes);
        else if (flag == "--idle-connections")
            ok = tools::parse_value(value, o.idle_connections);
        else if (flag == "--version") {
            const auto versions = tools::parse_quic_versions(value, o.server);
            ok = versions.has_value();
            // Both fields are filled whatever the role: run_server reads the list, Client the
            // single version. A list of 1,6b3343cf leaves version at 1.
            if (ok) o.versions = *versions;
            if (ok) o.version = o.versions.front();
        } else {
            std::fprintf(stderr, "ngpeer: unknown option %s\n", argv[i - 1]);
            return std::nullopt;
        }
        if (!ok) {
            std::fprintf(stderr, "ngpeer: bad value for %s: %s\n", argv[i - 1], argv[i]);
            return std::nullopt;
        }
    }
    if (!tools::finish_shared_options(o, "ngpeer")) return std::nullopt;
    // Either flag brings in the other: --echo 5000 alone gives one stream of 5000 bytes, --streams
    // 3 alone gives three of 1024. With neither, both stay 0.
    if (o.echo > 0 && o.streams == 0) o.streams = 1;
    if (o.streams > 0 && o.echo == 0) o.echo = 1024;
    return o;
}

// Holds what both roles share. Each caller then adds its own fields and a new seed per connection;
// without --ciphers the config keeps its own default priority.
Ngtcp2PeerConfig base_config(const Options& o) {
    Ngtcp2PeerConfig config;
    config.server = o.server;
    config.alpn = o.alpn;
    if (o.ciphers) config.priority = *o.ciphers;
    config.max_tx_udp_payload_size = o.max_udp_payload;
    config.idle_timeout_ns = o.idle_timeout_ms * kMillisecond;
    config.log = o.library_log;
    config.seed = tools::monotonic_ns();
    return config;
}

// ---- Server --------------------------------------------------------------------------------

class EchoServer final : public tools::ServerApp {
public:
    // config_ is declared before seed_, so it is already filled when seed_ reads from it; swapping
    // the two members would read an unset seed. o_ is a reference, so the options must outlive the
    // server.
    EchoServer(const Options& o, Ngtcp2PeerConfig config) : o_(o), config_(std::move(config)), seed_(config_.seed) {}

    // The client's address changes nothing: each connection gets the same config but for the seed,
    // which is raised first. From a base of 100 the connections get 101, 102 and so on.
    Ngtcp2PeerConfig config_for(const PeerAddress&) override {
        config_.seed = ++seed_;
        return config_;
    }

    // Carries out --reset-after. With 500 ms and a handshake completed at 2.0 s, the first turn at
    // or after 2.5 s forgets the connection. Before the handshake completes there is no time to
    // count from, and the forgotten mark keeps a later turn from doing it again.
    void on_turn(tools::ServerConnection& c, std::uint64_t now) override {
        Ngtcp2Peer& peer = *c.peer;
        if (o_.reset_after_ms && !c.forgotten && peer.handshake_completed_at() &&
            now >= *peer.handshake_completed_at() + *o_.reset_after_ms * kMillisecond) {
            c.forgotten = true;
            if (!o_.quiet) {
                std::printf("%s: forgotten, answering with stateless resets\n",
                            tools::format_address(c.remote).c_str());
            }
            peer.forget();
        }
    }

    // Prints a closed connection's totals from its peer, which must therefore still exist here. Up
    // to ten streams also get a line each; the sums cover them all in either case.
    void on_closed(tools::ServerConnection& c) override {
        if (o_.quiet) return;
        Ngtcp2Peer& peer = *c.peer;
        const std::string who = tools::format_address(c.remote);
        const std::vector<std::int64_t> ids = peer.stream_ids();
        std::uint64_t fins = 0;
        std::uint64_t resets = 0;
        std::uint64_t bytes = 0;
        for (const std::int64_t id : ids) {
            const kestrune::testing::PeerStream s = *peer.stream(id);
            if (ids.size() <= 10) std::printf("%s: %s\n", who.c_str(), stream_line(id, s).c_str());
            fins += s.fin_received ? 1U : 0U;
            resets += s.reset_code ? 1U : 0U;
            bytes += s.received;
        }
        std::printf("%s: streams %zu, %" PRIu64 " with FIN, %" PRIu64 " reset, %" PRIu64 " bytes echoed\n", who.c_str(),
                    ids.size(), fins, resets, bytes);
        std::printf("%s: datagrams %" PRIu64 " echoed\n", who.c_str(), peer.datagrams_received());
        std::printf("%s: close: %s\n", who.c_str(), with_hex_code(peer.ended()).c_str());
    }

private:
    const Options& o_;
    Ngtcp2PeerConfig config_;
    std::uint64_t seed_;
};

// Completes the config before EchoServer copies it, because each connection's config comes from
// that copy. Returns 1 when the credentials or the socket fail, and 0 once the loop ends, however
// the single connections went.
int run_server(const Options& o) {
    Ngtcp2PeerConfig config = base_config(o);
    config.echo = true;
    // The server checks nothing of what it echoes (the client hashes both ways) and keeps no
    // datagram: a long echo run stays flat in memory.
    config.hash = false;
    config.keep_datagrams = false;
    config.retry = o.retry;
    config.server_versions = o.versions;
    // Drawn once and then copied into each connection's config: a session ticket issued on one
    // connection can only be opened on another under the same key.
    config.ticket_key = Ngtcp2Peer::new_ticket_key();
    if (!tools::load_server_credentials(config, o.cert_file, o.key_file, "ngpeer")) return 1;

    std::string error;
    std::optional<UdpSocket> socket = UdpSocket::open(*o.listen, error);
    if (!socket) {
        std::fprintf(stderr, "ngpeer: %s\n", error.c_str());
        return 1;
    }
    std::printf("listening on %s\n", tools::format_address(socket->local()).c_str());
    std::fflush(stdout);

    EchoServer app(o, config);
    const tools::ServerLoopResult result = tools::run_server_loop(
        *socket, app, tools::ServerLoopOptions{o.duration_s, o.quiet, false}, g_stop);
    std::printf("server: %" PRIu64 " handshakes, %zu connections open, %" PRIu64 " send calls for %" PRIu64
                " datagrams\n",
                result.handshakes, result.open, socket->counters().send_calls, socket->counters().datagrams_sent);
    std::printf("server ECN sent: %s; received: %s\n", tools::format_ecn(socket->counters().ecn_sent).c_str(),
                tools::format_ecn(socket->counters().ecn_received).c_str());
    return 0;
}

// ---- Client --------------------------------------------------------------------------------

// What one client connection does once its handshake completes.
struct Job {
    std::uint64_t streams = 0;
    std::uint64_t echo = 0;
    std::optional<std::uint64_t> datagrams;  // 0: until the run's end
    // False leaves the connection open after its job, counted in settled_ until it closes.
    bool close_when_done = true;
};

struct ClientConnection : tools::ClientLink {
    ClientConnection(tools::ClientLink link, Job j, std::uint64_t now)
        : tools::ClientLink(std::move(link)), job(j), started(now), datagrams(now) {}

    Job job;
    std::uint64_t started = 0;
    tools::DatagramWindow datagrams;
    std::uint64_t datagrams_done_at = 0;
    bool announced = false;
    std::vector<std::int64_t> streams;
    bool job_done = false;
    // Cleared by a bad stream and also by a damaged datagram echo; conclude() then counts a
    // failure.
    bool streams_ok = true;
    std::uint64_t job_done_at = 0;
};

// Drives all the client's connections from one loop. run() starts them and hands them to
// client_turn, which calls back into progress() to work through each connection's Job; run() then
// concludes and removes those that closed. The size of active_ less settled_ decides whether
// another may start.
class Client {
public:
    // config_ is built once and reused by start(), which changes only its seed. For idle
    // connections the keep-alive is a third of the idle time-out, so the default 30 s gives one
    // every 10 s, well before the connection would expire.
    explicit Client(const Options& o) : o_(o), config_(base_config(o)) {
        config_.version = o.version;
        config_.server_name = o.server_name;
        // An idle connection outlives its idle time-out.
        if (o.idle_connections) config_.keep_alive_ns = config_.idle_timeout_ns / 3;
        // A long datagram run only counts what comes back.
        if (o.datagrams && *o.datagrams == 0) config_.keep_datagrams = false;
    }

    // Each pass starts connections up to the allowed number, checks the end and the limit, runs
    // one turn and removes what closed. Returns 1 on a failed connection, a time-out or a link
    // that would not open, else 0. A signal leaves the loop without closing the connections still
    // open.
    int run() {
        const std::uint64_t started = tools::monotonic_ns();
        Job job{o_.streams, o_.echo, o_.datagrams, true};
        std::uint64_t target = 1;
        std::uint64_t parallel = 1;
        if (o_.handshakes) {
            // An empty Job is finished as soon as the handshake is, so progress() closes the
            // connection in the same call that first sees the handshake complete.
            job = Job{};
            target = *o_.handshakes == 0 ? UINT64_MAX : *o_.handshakes;
            parallel = o_.parallel == 0 ? 1 : o_.parallel;
        } else if (o_.idle_connections) {
            // One echoed stream of 1 KiB shows that the connection works; the false then keeps it
            // open.
            job = Job{1, 1024, std::nullopt, false};
            target = *o_.idle_connections;
            parallel = o_.parallel == 0 ? 100 : o_.parallel;
        }
        // A run of a given duration has that long and a little more to close.
        const double limit_s = o_.duration_s > 0 ? std::max(o_.time_limit_s, o_.duration_s + 10) : o_.time_limit_s;
        // A duration of 100 s with a time limit of 60 s gives 110 s here; a duration of 5 s leaves
        // it at 60 s.
        const std::uint64_t limit = started + static_cast<std::uint64_t>(limit_s * 1e9);
        const std::uint64_t end_at = o_.duration_s > 0 ? started + static_cast<std::uint64_t>(o_.duration_s * 1e9)
                                                       : UINT64_MAX;
        bool timed_out = false;
        bool idle_announced = false;
        while (g_stop == 0) {
            std::uint64_t now = tools::monotonic_ns();
            const bool ending = now >= end_at;
            if (!ending) {
                // settled_ counts members of active_, so the subtraction cannot wrap and gives the
                // connections still at work. With 100 in parallel and 140 open, 40 of them
                // settled, none starts until another settles or closes.
                while (started_ < target && active_.size() - settled_ < parallel) {
                    if (!start(job, now)) return 1;
                }
            }
            // Idle connections and --datagrams 0 go on below, to be closed and concluded; other
            // runs stop here, without concluding what is still open.
            if (ending && !o_.idle_connections && !(o_.datagrams && *o_.datagrams == 0)) break;
            if (ending) {
                // Time's up for the open-ended jobs: each connection closes.
                for (auto& c : active_) {
                    if (c->peer->closed()) continue;
                    // An endless datagram run gets its result printed here, as it has no count to
                    // reach by itself.
                    finish_datagrams(*c, now);
                    // Must come before close_when_done turns true: the removal below tests the
                    // same flag and would no longer take this connection out of settled_.
                    if (c->job_done && !c->job.close_when_done) --settled_;
                    c->job_done = true;
                    c->job.close_when_done = true;
                    c->peer->close(0, "");
                }
            }
            if (active_.empty() && (started_ >= target || ending)) break;
            if (!o_.idle_connections && now >= limit) {
                timed_out = true;
                break;
            }
            // Gives the turn a time at most 50 ms ahead, or sooner if end_at or limit comes first:
            // at 1000 ms with end_at at 1030 ms it gets 1030. g_stop and both times are looked at
            // again after each turn.
            now = tools::client_turn(active_, std::min(now + 50 * kMillisecond, std::min(end_at, limit)), batch_,
                                     batcher_, o_.rebind_after_retry, o_.ppv2, *o_.connect,
                                     [&](ClientConnection& c, std::uint64_t at) { progress(c, at); });
            std::erase_if(active_, [&](const std::unique_ptr<ClientConnection>& c) {
                // Its close (or the peer's) went out with the turn's transmits.
                if (!c->peer->closed()) return false;
                conclude(*c);
                if (c->job_done && !c->job.close_when_done) --settled_;
                return true;
            });
            // Equal only when all of them have finished their echo and are open at the same
            // moment; idle_announced keeps the line from being printed again.
            if (o_.idle_connections && !idle_announced && settled_ == target) {
                idle_announced = true;
                std::printf("idle connections: %" PRIu64 " open after %.3f s\n", settled_, seconds(now - started));
                std::fflush(stdout);
            }
        }
        const std::uint64_t elapsed = tools::monotonic_ns() - started;
        if (timed_out) {
            std::printf("timed out after %.1f s\n", seconds(elapsed));
            for (auto& c : active_) report_close(*c);
            return 1;
        }
        if (o_.handshakes) {
            std::printf("handshakes: %" PRIu64 " done, %" PRIu64 " failed in %.3f s = %.1f/s\n", handshakes_done_,
                        failures_, seconds(elapsed),
                        static_cast<double>(handshakes_done_) / std::max(seconds(elapsed), 1e-9));
        }
        return failures_ == 0 ? 0 : 1;
    }

private:
    // Opens a connection and sends its first packets before it joins active_. False means that no
    // link could be opened, which ends the whole run.
    bool start(const Job& job, std::uint64_t now) {
        // The clock never runs back and started_ grows with each connection, so two started on the
        // same clock reading still get different seeds.
        config_.seed = tools::monotonic_ns() + started_;
        std::optional<tools::ClientLink> link = tools::ClientLink::open(
            config_, tools::client_local(o_.bind, *o_.connect), *o_.connect, now, "ngpeer");
        if (!link) return false;
        auto c = std::make_unique<ClientConnection>(std::move(*link), job, now);
        ++started_;
        send(*c, now);
        active_.push_back(std::move(c));
        return true;
    }

    bool verbose() const { return !o_.handshakes && !o_.idle_connections; }
    // Goes by the number started, not by which connection asks: with --handshakes 50 one at a
    // time, the first prints its details and the later ones stay quiet.
    bool first() const { return started_ <= 1 || verbose(); }

    void send(ClientConnection& c, std::uint64_t now) { c.send(batcher_, now, o_.ppv2, *o_.connect); }

    // Moves one connection's job forward as far as it can go now. It is called again on later
    // turns, so each step keeps its state in c. Nothing happens before the handshake completes or
    // after the connection closes.
    void progress(ClientConnection& c, std::uint64_t now) {
        Ngtcp2Peer& peer = *c.peer;
        if (!peer.handshake_completed() || peer.closed()) return;
        if (!c.announced) {
            c.announced = true;
            if (first()) {
                std::printf("ALPN: %s\nversion: %s\nRetry: %s\nhandshake: %.3f ms\n", o_.alpn.c_str(),
                            version_text(peer.stats().version).c_str(), c.retry ? "yes" : "no",
                            static_cast<double>(*peer.handshake_completed_at() - c.started) / 1e6);
            }
            if (o_.handshakes) ++handshakes_done_;
        }
        // Streams as the peer's limit allows.
        while (c.streams.size() < c.job.streams) {
            const std::int64_t id = peer.open_bidi_stream();
            // A negative id means the peer's limit leaves no room now, and the next call tries
            // again. If 10 of 25 fit, the other 15 wait.
            if (id < 0) break;
            peer.send_pattern(id, c.job.echo, true);
            c.streams.push_back(id);
        }
        // Datagrams within the window.
        if (c.job.datagrams && c.datagrams_done_at == 0) {
            const std::uint64_t target = *c.job.datagrams == 0 ? UINT64_MAX : *c.job.datagrams;
            // Called on each turn until it reports the end; finish_datagrams then sets
            // datagrams_done_at, which keeps this block from running again.
            if (c.datagrams.pump(peer, peer.datagrams_received(), target, o_.in_flight, o_.dgram_size, now)) {
                finish_datagrams(c, now);
            }
        }
        // A reset ends a stream too, or the job would wait for a finish that cannot come;
        // report_job marks it as bad. An empty list counts as done, hence the size check below.
        const bool streams_done = std::all_of(c.streams.begin(), c.streams.end(), [&](std::int64_t id) {
            return peer.stream_finished(id) || peer.stream(id)->reset_code;
        });
        const bool datagrams_done = !c.job.datagrams || c.datagrams_done_at != 0;
        // Entered once per connection. job_done_at must be set before report_job, which measures
        // the streams' time by it.
        if (!c.job_done && c.streams.size() == c.job.streams && streams_done && datagrams_done) {
            c.job_done = true;
            c.job_done_at = now;
            if (!c.job.close_when_done) ++settled_;
            report_job(c);
        }
        if (c.job_done && c.job.close_when_done) peer.close(0, "");
    }

    void finish_datagrams(ClientConnection& c, std::uint64_t now) {
        if (!c.job.datagrams || c.datagrams_done_at != 0) return;
        c.datagrams_done_at = now;
        const std::uint64_t received = c.peer->datagrams_received();
        std::uint64_t intact = 0;
        for (const std::vector<std::uint8_t>& d : c.peer->datagrams()) {
            const std::optional<std::uint64_t> seq = tools::datagram_sequence(d, o_.dgram_size);
            // Intact means a readable sequence number, one this side has sent, and unchanged
            // content. With 100 sent, the numbers 0 to 99 qualify.
            intact += seq && *seq < c.datagrams.sent() && tools::datagram_intact(d, o_.dgram_size) ? 1U : 0U;
        }
        const std::uint64_t elapsed = now - *c.peer->handshake_completed_at();
        std::printf("datagrams %" PRIu64 "/%" PRIu64 " (%.0f/s)", received, c.datagrams.sent(),
                    static_cast<double>(received) / std::max(seconds(elapsed), 1e-9));
        if (config_.keep_datagrams) std::printf(", %" PRIu64 " intact", intact);
        std::printf("\n");
        // Damage fails the connection, loss does not: 95 of 100 back with all 95 intact passes,
        // but one damaged among them fails.
        if (config_.keep_datagrams && intact != c.peer->datagrams().size()) c.streams_ok = false;
    }

    void report_job(ClientConnection& c) {
        Ngtcp2Peer& peer = *c.peer;
        std::uint64_t bytes = 0;
        for (const std::int64_t id : c.streams) {
            const kestrune::testing::PeerStream s = *peer.stream(id);
            bytes += s.received;
            // Equal hashes are not enough: a stream passes only with a FIN, no reset and the full
            // length as well. Beyond ten streams, just the bad ones get a line.
            const bool ok = s.fin_received && !s.reset_code && s.received == c.job.echo &&
                            s.received_sha256 == s.sent_sha256;
            if (!ok) c.streams_ok = false;
            if (verbose() && (c.streams.size() <= 10 || !ok)) {
                std::printf("%s, sha256 %s\n", stream_line(id, s).c_str(), ok ? "match" : "MISMATCH");
            }
        }
        if (verbose() && !c.streams.empty()) {
            const std::uint64_t elapsed = c.job_done_at - *peer.handshake_completed_at();
            std::printf("streams: %zu echoed %s, %" PRIu64 " bytes back in %.3f s = %.1f MiB/s\n", c.streams.size(),
                        c.streams_ok ? "intact" : "DAMAGED", bytes, seconds(elapsed), mib_per_s(bytes, elapsed));
        }
    }

    void report_close(ClientConnection& c) {
        // rfind with position 0 tests how the text starts. A connection this side closed with code
        // 0 is the normal case and stays silent, unless first() asks for its details.
        if (first() || c.peer->ended().rfind("closed locally: 0", 0) != 0) {
            std::printf("close: %s\n", c.peer->closed() ? with_hex_code(c.peer->ended()).c_str() : "still open");
        }
    }

    // Runs once for each closed connection, before it is removed. One that closed with its job
    // undone, such as after a failed handshake, is a failure; several faults in one connection
    // still count once.
    void conclude(ClientConnection& c) {
        if (!c.job_done || !c.streams_ok) ++failures_;
        // A connection that never opened still says whether a Retry came.
        if (!c.announced && first()) std::printf("Retry: %s\n", c.retry ? "yes" : "no");
        report_close(c);
        if (verbose()) {
            std::printf("ECN sent: %s; received: %s\n", tools::format_ecn(c.socket.counters().ecn_sent).c_str(),
                        tools::format_ecn(c.socket.counters().ecn_received).c_str());
        }
        std::fflush(stdout);
    }

    const Options& o_;
    Ngtcp2PeerConfig config_;
    // The pointers keep each connection at a fixed address while the vector grows or drops
    // entries.
    std::vector<std::unique_ptr<ClientConnection>> active_;
    std::uint64_t started_ = 0;
    std::uint64_t settled_ = 0;  // connections whose job is done and that stay open
    std::uint64_t handshakes_done_ = 0;
    std::uint64_t failures_ = 0;
    ReceiveBatch batch_;
    TransmitBatcher batcher_;
};

}  // namespace

int main(int argc, char** argv) {
    // Line buffering holds for a pipe too, so a script that reads the output sees each line as it
    // is printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc >= 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        print_usage();
        return 0;
    }
    const std::optional<Options> options = parse(argc, argv);
    if (!options) {
        print_usage();
        return 2;
    }
    // The TLS library reads the key log's path when it first writes a secret.
    if (!options->keylog.empty()) ::setenv("SSLKEYLOGFILE", options->keylog.c_str(), 1);
    // The braces leave sa_flags at 0, without SA_RESTART: a signal interrupts a blocking poll, so
    // the loop can soon look at g_stop.
    struct sigaction stop {};
    stop.sa_handler = [](int) { g_stop = 1; };
    ::sigaction(SIGINT, &stop, nullptr);
    ::sigaction(SIGTERM, &stop, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    if (options->server) return run_server(*options);
    // Both roles keep a reference to the options, which live until main returns.
    return Client(*options).run();
}
