// orbel_peer's server role: the fake remote-display server behind the gateway's QUIC road.

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>

#include "options.hpp"

namespace kestrune::tools::orbel {

namespace {

// One stream's progress through serve_stream: it collects a request, then is either answered or
// silent for good. fin_sent keeps the stream's end from being sent twice.
struct StreamState {
    FrameCollector in;
    bool answered = false;  // the answer went out (never, for a main request under `never`)
    bool silent = false;    // `never`, or a request that did not decode: nothing more is sent
    bool fin_sent = false;
};

// Lives behind the connection's state pointer from its first turn on, and supplies the totals that
// on_closed prints.
struct ConnectionState {
    std::map<std::int64_t, StreamState> streams;
    std::optional<std::uint64_t> answered_at;  // when the main request was answered
    std::uint64_t datagrams_echoed = 0;
    std::uint64_t control_datagrams = 0;
    std::uint64_t datagrams_sourced = 0;
    bool key_updated = false;
};

// Plays the server for all connections of one run. The loop calls on_turn to move a connection
// forward and on_closed to print its summary. Per-connection data sits in ConnectionState, while
// the seed and the mismatch count are shared. The options are held by reference and must outlive
// this object.
class OrbelServer final : public ServerApp {
public:
    // The seed is read from config_ because the parameter has been moved from by then; this relies
    // on config_ being declared before seed_.
    OrbelServer(const Options& o, Ngtcp2PeerConfig config) : o_(o), config_(std::move(config)), seed_(config_.seed) {}

    Ngtcp2PeerConfig config_for(const PeerAddress&) override {
        // Each call hands out a new seed: starting from 10, the first configuration gets 11 and
        // the next 12.
        config_.seed = ++seed_;
        return config_;
    }

    void on_turn(ServerConnection& c, std::uint64_t now) override {
        if (!c.state) c.state = std::make_shared<ConnectionState>();
        auto& state = *static_cast<ConnectionState*>(c.state.get());
        Ngtcp2Peer& peer = *c.peer;
        // The dereferences of handshake_completed_at() below depend on this check.
        if (!peer.handshake_completed() || peer.closed()) return;
        const std::string who = format_address(c.remote);
        // Tried again each turn while the library refuses (an update under way).
        if (o_.key_update_after_ms && !state.key_updated &&
            now >= *peer.handshake_completed_at() + *o_.key_update_after_ms * kMillisecond &&
            peer.initiate_key_update(now)) {
            // Set only once the library has accepted the update, as that call stands last in the
            // condition. The flag limits each connection to one update started here.
            state.key_updated = true;
            say("%s: key update started after %.3f s\n", who.c_str(), seconds(now - *peer.handshake_completed_at()));
        }
        // The two low bits of a QUIC stream id give its initiator and direction, so 0, 4 and 8 are
        // served while 1, 2 and 3 are skipped.
        for (const std::int64_t id : peer.stream_ids()) {
            // Bidirectional streams the client opened.
            if ((id & 3) != 0) continue;
            serve_stream(peer, state, id, state.streams[id], who, now);
        }
        // Runs after the streams, so a main request answered in this same turn already sets the
        // time base for control datagrams. Until there is one, they are logged at 0.000 s.
        for (std::vector<std::uint8_t>& d : peer.take_datagrams()) {
            if (const auto control = decode_control_datagram(d)) {
                ++state.control_datagrams;
                const double at = state.answered_at ? seconds(now - *state.answered_at) : 0.0;
                say("%s: control datagram %" PRIu64 " at %.3f s: counter %" PRIu64 ", rtt %" PRIu64 " ms (%zu bytes)\n",
                    who.c_str(), state.control_datagrams, at, control->counter, control->rtt_ms, d.size());
                continue;
            }
            ++state.datagrams_echoed;
            peer.send_datagram(d);
        }
    }

    void on_closed(ServerConnection& c) override {
        if (o_.quiet) return;
        Ngtcp2Peer& peer = *c.peer;
        const std::string who = format_address(c.remote);
        for (const std::int64_t id : peer.stream_ids()) {
            if (const auto s = peer.stream(id)) std::printf("%s: %s\n", who.c_str(), stream_line(id, *s).c_str());
        }
        // Null if the connection closed before its first turn; the counts then print as 0.
        const auto* state = static_cast<const ConnectionState*>(c.state.get());
        std::printf("%s: datagrams %" PRIu64 " echoed, %" PRIu64 " control, %" PRIu64 " sourced\n", who.c_str(),
                    state ? state->datagrams_echoed : 0, state ? state->control_datagrams : 0,
                    state ? state->datagrams_sourced : 0);
        if (o_.key_update_after_ms) std::printf("%s: key updates %" PRIu64 "\n", who.c_str(), peer.stats().key_updates);
        std::printf("%s: close: %s\n", who.c_str(), with_hex_code(peer.ended()).c_str());
    }

    [[nodiscard]] std::uint64_t mismatches() const noexcept { return mismatches_; }

private:
    // Compares a forwarded request with the --expect-... flags; prints each difference.
    void check_request(const DecodedRequest& request, const std::string& who, std::int64_t id) {
        // Prints even under --quiet, unlike say, and counts per field: a wrong session and a wrong
        // counter in one request add 2.
        const auto differs = [&](bool wrong, const std::string& what) {
            if (!wrong) return;
            ++mismatches_;
            std::printf("%s: stream %" PRId64 ": request MISMATCH: %s\n", who.c_str(), id, what.c_str());
        };
        if (o_.expect_session) {
            differs(request.session_id != *o_.expect_session,
                    "session '" + request.session_id + "', expected '" + *o_.expect_session + "'");
        }
        if (!request.main) return;
        if (o_.expect_counter) {
            differs(request.counter != *o_.expect_counter,
                    "counter " + std::to_string(request.counter) + ", expected " + std::to_string(*o_.expect_counter));
        }
        if (o_.expect_features) {
            const auto list = [](const std::vector<std::uint32_t>& codes) {
                std::string out;
                for (const std::uint32_t code : codes) out += (out.empty() ? "" : ",") + std::to_string(code);
                return "[" + out + "]";
            };
            // Compared as lists, so order and repeats matter: [2,7] does not match an expected
            // [7,2].
            differs(request.features != *o_.expect_features,
                    "features " + list(request.features) + ", expected " + list(*o_.expect_features));
        }
        if (o_.expect_ext_data) {
            differs(request.extension_data != *o_.expect_ext_data,
                    "extension data '" + request.extension_data + "', expected '" + *o_.expect_ext_data + "'");
        }
    }

    template <class... Args>
    void say(const char* format, Args... args) const {
        // The arguments reach printf as they are, so strings must be passed as c_str() and 64-bit
        // values need the PRI macros.
        if (!o_.quiet) std::printf(format, args...);
    }

    // Called every turn for each client stream. Until the request frame is whole, bytes go to the
    // collector and nothing is sent; after the answer, the stream echoes, sinks or sources
    // according to the options. A silent stream still has its data taken, but the data is dropped.
    void serve_stream(Ngtcp2Peer& peer, ConnectionState& state, std::int64_t id, StreamState& s, const std::string& who,
                      std::uint64_t now) {
        std::vector<std::uint8_t> data = peer.take_stream_data(id);
        const bool fin = peer.stream_finished(id);
        if (!s.answered && !s.silent) {
            s.in.append(data);
            // The collector holds these bytes now; any that follow the frame come back through
            // take_rest.
            data.clear();
            const std::optional<Bytes> frame = s.in.take_frame();
            if (!frame) {
                if (!s.in.error().empty()) {
                    say("%s: stream %" PRId64 ": bad frame: %s\n", who.c_str(), id, s.in.error().c_str());
                    s.silent = true;
                }
                return;
            }
            const DecodedRequest request = describe_request(*frame);
            say("%s: stream %" PRId64 ": request %s\n", who.c_str(), id, request.text.c_str());
            if (!request.ok) {
                s.silent = true;
                return;
            }
            check_request(request, who, id);
            // The configured answer applies to main requests only. A channel is confirmed with its
            // own stream id, so the request on stream 4 gets channel connection id 4.
            std::optional<Bytes> answer = request.main ? encode_answer(o_.answer)
                                                       : encode_channel_confirm(static_cast<std::uint32_t>(id));
            if (!answer) {
                say("%s: stream %" PRId64 ": answering nothing\n", who.c_str(), id);
                s.silent = true;
                return;
            }
            const bool abort = request.main && o_.answer.kind == Answer::Kind::Abort;
            say("%s: stream %" PRId64 ": answer %s\n", who.c_str(), id, spaced_hex(*answer).c_str());
            // An abort ends the stream; so does a source's payload once sent.
            peer.send(id, *answer, abort);
            s.answered = true;
            s.fin_sent = abort;
            if (request.main) state.answered_at = now;
            // Leaving here also keeps sourced datagrams and pattern bytes from following an abort.
            if (abort) return;
            if (request.main && o_.source_datagrams) {
                for (std::uint64_t seq = 0; seq < *o_.source_datagrams; ++seq) {
                    peer.send_datagram(datagram_payload(seq, o_.dgram_size));
                }
                state.datagrams_sourced = *o_.source_datagrams;
            }
            if (o_.source) {
                peer.send_pattern(id, *o_.source, true);
                s.fin_sent = true;
            }
            // Payload that arrived together with the request is echoed in this same turn instead
            // of being lost.
            data = s.in.take_rest();
        }
        if (s.silent) return;
        // Echo mode: the client's end of stream is passed on with the last bytes. A sink or source
        // drops what it received.
        if (!o_.sink && !o_.source && !s.fin_sent) peer.send(id, data, fin);
        // After an echo the end has already gone out and only needs recording, while a sink sends
        // an empty end now. Without the flag, later turns would send it again.
        if (fin && !s.fin_sent) {
            if (o_.sink) peer.send(id, {}, true);
            s.fin_sent = true;
        }
    }

    const Options& o_;
    Ngtcp2PeerConfig config_;
    std::uint64_t seed_;
    std::uint64_t mismatches_ = 0;
};

}  // namespace

// Returns 1 on a setup failure or when any request differed from the --expect flags, so a calling
// script can judge the run by its exit code. The listen address must be set, as it is dereferenced
// unchecked.
int run_server(const Options& o, const volatile sig_atomic_t& stop) {
    Ngtcp2PeerConfig config = base_config(o);
    config.retry = o.retry;
    config.keep_datagrams = true;
    // A maximum frame size of 0 tells the peer that QUIC datagrams are not supported.
    if (o.no_datagrams) config.max_datagram_frame_size = 0;
    if (!load_server_credentials(config, o.cert_file, o.key_file, "orbel_peer")) return 1;
    if (!o.cert_out.empty()) {
        std::ofstream out(o.cert_out, std::ios::binary | std::ios::trunc);
        out << config.certificate_pem;
        // Flushing before the test brings out write errors still held in the buffer, and a failed
        // open shows up here too.
        if (!out.flush()) {
            std::fprintf(stderr, "orbel_peer: cannot write %s\n", o.cert_out.c_str());
            return 1;
        }
    }
    std::string error;
    std::optional<UdpSocket> socket = UdpSocket::open(*o.listen, error);
    if (!socket) {
        std::fprintf(stderr, "orbel_peer: %s\n", error.c_str());
        return 1;
    }
    std::printf("listening on %s\n", format_address(socket->local()).c_str());
    if (!o.cert_out.empty()) std::printf("certificate %s\n", o.cert_out.c_str());
    // Stdout is usually block-buffered when piped, so a waiting script might not see the address
    // without this. The certificate file is already complete at this point.
    std::fflush(stdout);
    OrbelServer app(o, config);
    const ServerLoopResult result = run_server_loop(*socket, app, ServerLoopOptions{o.duration_s, o.quiet, true}, stop);
    std::printf("server: %" PRIu64 " handshakes, %zu connections open, %" PRIu64 " request mismatches\n",
                result.handshakes, result.open, app.mismatches());
    return app.mismatches() == 0 ? 0 : 1;
}

}  // namespace kestrune::tools::orbel
