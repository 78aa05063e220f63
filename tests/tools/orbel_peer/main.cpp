// orbel_peer: an Orbel client or a fake remote-display server on the libngtcp2 test peer
// (support/ngtcp2_peer) and ngpeer's UDP loop, for whole-process runs through the gateway's
// QUIC road and, client against server directly, as the reference the relay is measured
// against. Its options are `kUsage` below (`orbel_peer --help`).

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "options.hpp"
#include "support/fake_tool.hpp"
#include "tools/peer_options.hpp"

namespace {

namespace tools = kestrune::tools;
namespace orbel = kestrune::tools::orbel;

volatile sig_atomic_t g_stop = 0;

constexpr const char* kUsage = R"(usage: orbel_peer --role server [--listen ADDR:PORT] [options]
       orbel_peer --role client --connect ADDR:PORT [options]

Both roles:
  --alpn A[,B...]          server: the protocols accepted (default zuk/1.0,zuk/0.2,zuk/0.1,
                           orbel/20.0); client: the one offered (default zuk/1.0)
  --idle-timeout MS        the idle time-out offered (default 30000)
  --max-udp-payload N      the largest datagram sent (default 1452)
  --key-update-after MS    starts a key update MS after the handshake
  --ciphers PRIORITY       the GnuTLS priority string of its TLS (default TLS 1.3 with every
                           suite), e.g. to hold both ends of a benchmark to one cipher suite
  --duration S             server: stops after S seconds; client: how long the open-ended
                           runs last (--idle-sessions, --setups 0, --datagrams 0)
  --time-limit S           client: gives up after S seconds (default 60): "timed out"
  --no-verify              no SHA-256 and pattern check of the payload (for benchmarks)
  --log                    the library's own log on stderr
  --quiet                  server: no line per connection
Server (listens on 127.0.0.1:0 by default), the fake remote-display server:
  --answer SPEC            the answer to a main-channel request: confirm:ID[:features=A,B]
                           (default confirm:1:features=2), abort:REASON (a name such as
                           InvalidSessionId, or a code), never (reads, answers nothing),
                           payload (a confirmation frame with a payload: no valid response)
  --source BYTES           after its answer, sends BYTES on each stream with a FIN
  --sink                   takes each stream's bytes without sending them back
                           (default: echoes them, FIN included)
  --source-datagrams N     after its confirmation, sends N datagrams of --dgram-size bytes
                           (default 1200), numbered as a client numbers its own
  --no-datagrams           offers no DATAGRAM support
  --expect-session ID      checks the forwarded requests: the session id of every stream's,
  --expect-counter N       and a main request's counter, features (as listed: "2" or "1,2")
  --expect-features A,B    and extension data; each difference is printed ("request
  --expect-ext-data TEXT   MISMATCH: ...") and makes the exit status 1
  --retry                  answers each Initial without a token with a Retry
  --cert FILE --key FILE   its certificate chain and key in PEM (default: a fresh
                           certificate for localhost, 127.0.0.1 and ::1)
  --cert-out FILE          writes its certificate there (self-signed, it is its own CA: the
                           file a gateway trusts), then prints "certificate FILE"
  A channel request on a further stream is confirmed (id = its stream's number) and the
  stream then served like the main one. Datagrams are echoed, except a relay's control
  datagrams (00 03 ...), which are printed: time since the answer, counter, RTT.
Client:
  --bind ADDR[:PORT]       the local address (default the wildcard of the server's family)
  --server-name NAME       the TLS server name (default localhost)
  --ca FILE                verifies the server's certificate against FILE (default: no check)
  --version HEX            the QUIC version offered (default 1)
  --session-id ID          the request's session id (default s-1)
  --counter N              its intermediate counter (default none)
  --features A,B,...       its intermediate features, as listed
  --ext-data TEXT          its extension data
  --channel NS:NAME        sends a channel request on the main stream instead
  --no-main-stream         opens no stream after the handshake
  --partial-header N       sends only the request's first N bytes
  --echo BYTES             after a confirmation, sends BYTES on each stream with a FIN and
                           checks the echo (SHA-256); the main stream's FIN goes last, once
                           the further streams and the datagrams are done
  --download BYTES         expects BYTES from the server on each stream (its --source)
  --upload BYTES           sends BYTES on each stream with a FIN, expects none back
  --round-trips N          N echoes of 1 KiB on the main stream, one at a time: their times'
                           p50 and p99 ("round trips: N of 1024 bytes, p50 X us, p99 Y us")
  --streams N              N further streams, each opened with a channel request
  --datagrams N            sends N DATAGRAM frames after the confirmation (0: until
                           --duration ends, the echoes still out not waited for), --dgram-size S
  --dgram-size S           bytes each (default 1200), at most --in-flight K unanswered
  --in-flight K            (default 64), and counts their echoes: "datagrams N/M"
  --receive-datagrams N    expects N datagrams from the server (its --source-datagrams) after
                           the confirmation; gives up a second after the latest
  --send-control MS        also sends, every MS from the confirmation, the control datagram a
                           relay sends the server (counter + 1, this leg's RTT), to check a
                           server's reading of it without a gateway
  --setups N               N connections (0: until --duration ends, those unanswered then
                           closed and not counted), each closed (code 0) once its response
  --parallel P             arrived, P at a time (default 1): "setups: N done ..."
  --idle-sessions N        opens N confirmed sessions (P at a time, default 100) and keeps
                           them open until --duration, SIGTERM or SIGINT
  --ppv2 MODE              a PROXY v2 header before each datagram, as ngpeer: none,
                           proxy:IP:PORT, local, garbage, rotate[:IP:PORT]
  --rebind-after-retry     moves to a new local port after a Retry
  --rebind-after MS        moves to a new local port MS after the confirm (a NAT rebinding)
  --response-timeout MS    gives up waiting for the response after MS (default 10000)
  --await-close MS         once done, waits MS for the peer's close before closing with
                           code 0 itself (default 3000; 0: at once)
  --hold-main MS           ends the main stream no sooner than MS after the confirm, however
                           soon the streams and datagrams are done (a session that must
                           last, e.g. for a relay's periodic datagrams)
  --mute-after-request     sends nothing once the server acknowledged its request (so the
                           handshake is confirmed): the answer is never acknowledged
  --key-update-after-peer  starts its key update (--key-update-after) only once it has seen
                           the server's, so that the two never cross
  --flood initials:N|cids:N  no session: N first Initials of fresh clients, or N short-header
                           packets naming an id the server made for an Initial close (which
                           no connection has), from 8 source ports, spread over --duration;
                           prints what came back ("flood: ... retries R (D distinct
                           clients), resets S")

The client prints the ALPN, the version, "Retry: yes|no", a Version Negotiation's list,
the request it sent, the response's bytes ("response bytes: 05 00 ...") and meaning, each
stream's end and payload check, "datagrams N/M", a rate line for scripts
("rate: bytes_per_s=B datagram_echoes_per_s=D setups_per_s=S") and how the connection
ended ("close: closed by peer: 42 (0x2a) reason"). The server prints "listening on
ADDR:PORT", then per connection its handshake and ALPN, each request it got, its answer,
the control datagrams, its streams and datagrams, and the close it got.
Exit status: 0 done, 1 a check failed or timed out (server: a request differed from its
--expect-... flags), 2 usage.
)";

void print_usage() { std::fputs(kUsage, stderr); }

std::optional<std::vector<std::string>> parse_list(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        out.emplace_back(text.substr(0, comma));
        if (out.back().empty()) return std::nullopt;
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<orbel::Options> parse(int argc, char** argv) {
    orbel::Options o;
    std::optional<bool> server;
    for (int i = 1; i < argc; ++i) {
        switch (tools::parse_shared_flag(argc, argv, i, o, "orbel_peer")) {
            case tools::FlagResult::Taken: continue;
            case tools::FlagResult::Bad: return std::nullopt;
            case tools::FlagResult::NotShared: break;
        }
        const std::string_view flag = argv[i];
        bool handled = true;
        if (flag == "--no-main-stream")
            o.no_main_stream = true;
        else if (flag == "--no-datagrams")
            o.no_datagrams = true;
        else if (flag == "--sink")
            o.sink = true;
        else if (flag == "--no-verify")
            o.verify = false;
        else if (flag == "--mute-after-request")
            o.mute_after_request = true;
        else if (flag == "--key-update-after-peer")
            o.key_update_after_peer = true;
        else
            handled = false;
        if (handled) continue;
        if (i + 1 >= argc) {
            std::fprintf(stderr, "orbel_peer: %s needs a value\n", argv[i]);
            return std::nullopt;
        }
        const std::string_view value = argv[++i];
        bool ok = true;
        if (flag == "--role") {
            ok = value == "server" || value == "client";
            server = value == "server";
        } else if (flag == "--alpn") {
            const auto list = parse_list(value);
            ok = list.has_value();
            if (ok) o.alpns = *list;
        } else if (flag == "--key-update-after")
            ok = tools::parse_value(value, o.key_update_after_ms);
        else if (flag == "--ciphers")
            o.ciphers = std::string(value);
        else if (flag == "--answer") {
            const auto answer = orbel::parse_answer(value);
            ok = answer.has_value();
            if (ok) o.answer = *answer;
        } else if (flag == "--source")
            ok = tools::parse_value(value, o.source);
        else if (flag == "--source-datagrams")
            ok = tools::parse_value(value, o.source_datagrams);
        else if (flag == "--receive-datagrams")
            ok = tools::parse_value(value, o.receive_datagrams);
        else if (flag == "--expect-session")
            o.expect_session = std::string(value);
        else if (flag == "--expect-counter")
            ok = tools::parse_value(value, o.expect_counter);
        else if (flag == "--expect-features") {
            o.expect_features = orbel::parse_codes(value);
            ok = o.expect_features.has_value();
        } else if (flag == "--expect-ext-data")
            o.expect_ext_data = std::string(value);
        else if (flag == "--cert-out")
            o.cert_out = value;
        else if (flag == "--ca")
            o.ca_file = value;
        else if (flag == "--version") {
            const auto version = tools::parse_quic_version(value);
            ok = version.has_value();
            if (ok) o.version = *version;
        } else if (flag == "--session-id")
            o.session_id = value;
        else if (flag == "--counter")
            ok = tools::parse_value(value, o.counter);
        else if (flag == "--features") {
            const auto codes = orbel::parse_codes(value);
            ok = codes.has_value();
            if (ok) o.features = *codes;
        } else if (flag == "--ext-data")
            o.extension_data = value;
        else if (flag == "--channel") {
            const std::size_t colon = value.find(':');
            ok = colon != std::string_view::npos && colon + 1 < value.size();
            if (ok) o.channel = {std::string(value.substr(0, colon)), std::string(value.substr(colon + 1))};
        } else if (flag == "--partial-header")
            ok = tools::parse_value(value, o.partial_header);
        else if (flag == "--download")
            ok = tools::parse_value(value, o.download);
        else if (flag == "--upload")
            ok = tools::parse_value(value, o.upload);
        else if (flag == "--round-trips")
            ok = tools::parse_value(value, o.round_trips);
        else if (flag == "--send-control")
            ok = tools::parse_value(value, o.send_control_ms) && *o.send_control_ms > 0;
        else if (flag == "--setups")
            ok = tools::parse_value(value, o.setups);
        else if (flag == "--idle-sessions")
            ok = tools::parse_value(value, o.idle_sessions);
        else if (flag == "--rebind-after")
            ok = tools::parse_value(value, o.rebind_after_ms);
        else if (flag == "--response-timeout")
            ok = tools::parse_value(value, o.response_timeout_ms);
        else if (flag == "--await-close")
            ok = tools::parse_value(value, o.await_close_ms);
        else if (flag == "--hold-main")
            ok = tools::parse_value(value, o.hold_main_ms);
        else if (flag == "--flood") {
            o.flood = orbel::parse_flood(value);
            ok = o.flood.has_value();
        } else {
            std::fprintf(stderr, "orbel_peer: unknown option %s\n", argv[i - 1]);
            return std::nullopt;
        }
        if (!ok) {
            std::fprintf(stderr, "orbel_peer: bad value for %s: %s\n", argv[i - 1], argv[i]);
            return std::nullopt;
        }
    }
    if (!server) {
        std::fputs("orbel_peer: --role server|client is needed\n", stderr);
        return std::nullopt;
    }
    o.server = *server;
    if (!tools::finish_shared_options(o, "orbel_peer")) return std::nullopt;
    if (o.alpns.empty()) {
        o.alpns = o.server ? std::vector<std::string>{"zuk/1.0", "zuk/0.2", "zuk/0.1", "orbel/20.0"}
                           : std::vector<std::string>{"zuk/1.0"};
    }
    if (o.datagrams && o.receive_datagrams) {
        std::fputs("orbel_peer: --datagrams and --receive-datagrams exclude each other\n", stderr);
        return std::nullopt;
    }
    if (((o.setups && *o.setups == 0) || (o.datagrams && *o.datagrams == 0)) && o.duration_s <= 0) {
        std::fputs("orbel_peer: --setups 0 and --datagrams 0 need --duration\n", stderr);
        return std::nullopt;
    }
    if (o.source && o.sink) {
        std::fputs("orbel_peer: --source and --sink exclude each other\n", stderr);
        return std::nullopt;
    }
    if ((o.echo != 0) + (o.download != 0) + (o.upload != 0) + (o.round_trips != 0) > 1) {
        std::fputs("orbel_peer: one of --echo, --download, --upload and --round-trips\n", stderr);
        return std::nullopt;
    }
    return o;
}

}  // namespace

namespace kestrune::tools::orbel {

Ngtcp2PeerConfig base_config(const Options& o) {
    Ngtcp2PeerConfig config;
    config.server = o.server;
    config.alpn = o.alpns.front();
    config.more_alpns.assign(o.alpns.begin() + 1, o.alpns.end());
    config.max_tx_udp_payload_size = o.max_udp_payload;
    config.idle_timeout_ns = o.idle_timeout_ms * kMillisecond;
    config.log = o.library_log;
    config.seed = monotonic_ns();
    if (o.ciphers) config.priority = *o.ciphers;
    // The program checks what it reads itself (the payload after the setup frames).
    config.hash = false;
    config.keep_stream_data = true;
    return config;
}

}  // namespace kestrune::tools::orbel

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc >= 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        print_usage();
        return 0;
    }
    const std::optional<orbel::Options> options = parse(argc, argv);
    if (!options) {
        print_usage();
        return 2;
    }
    struct sigaction stop {};
    stop.sa_handler = [](int) { g_stop = 1; };
    ::sigaction(SIGINT, &stop, nullptr);
    ::sigaction(SIGTERM, &stop, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    if (options->server) return orbel::run_server(*options, g_stop);
    if (options->flood) return orbel::run_flood(*options, g_stop);
    return orbel::run_client(*options, g_stop);
}
