// orbel_peer's client role: one Orbel session with checks and lines for a script, many
// sessions set up and closed for a rate, or many idle sessions held open.

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <memory>

#include "common/orbel/control/control_datagram.hpp"
#include "options.hpp"

namespace kestrune::tools::orbel {

namespace {

enum class Mode { Single, Setups, Idle };

// The piece each `--round-trips` round sends and waits to see back.
constexpr std::uint64_t kRoundTripBytes = 1024;

struct ClientStream {
    std::int64_t id = -1;
    bool main = false;
    std::size_t request_length = 0;  // the request frame's length (the echo's pattern base)
    FrameCollector in;
    std::optional<Bytes> response;
    std::optional<DecodedResponse> decoded;
    std::optional<PatternCheck> check;
    std::uint64_t expect = 0;  // payload bytes expected back
    bool fin = false;
    bool fin_sent = false;
    bool fin_held = false;  // the payload went out, its end waits (release_main_fin)
    std::optional<std::uint64_t> reset_code;

    [[nodiscard]] bool done() const {
        if (reset_code) return true;
        if (!response) return false;
        return fin && (!decoded->confirm || !check || check->received() >= expect);
    }
    [[nodiscard]] bool intact() const {
        if (reset_code || !response || !decoded->ok) return false;
        if (!decoded->confirm) return true;
        return check && check->intact() && check->received() == expect;
    }
};

struct Connection : ClientLink {
    Connection(ClientLink link, std::uint64_t now) : ClientLink(std::move(link)), started(now) {}

    std::uint64_t started = 0;
    bool announced = false;
    std::deque<ClientStream> streams;  // the main stream first (in place: a check is not movable)
    std::optional<std::uint64_t> request_sent_at;
    bool request_whole = false;  // the whole request went out (no --partial-header)
    std::optional<std::uint64_t> confirmed_at;
    bool aborted = false;
    bool further_opened = false;
    bool rebind_done = false;
    bool key_updated = false;
    bool muted = false;  // --mute-after-request: the server has the request, nothing more goes out
    // datagrams
    std::optional<DatagramWindow> datagrams;  // from the confirmation on
    std::uint64_t received_datagrams = 0;
    std::uint64_t intact_datagrams = 0;
    std::uint64_t datagrams_started_at = 0;
    std::uint64_t last_datagram_at = 0;
    std::optional<std::uint64_t> datagrams_done_at;
    std::optional<std::uint64_t> next_control_at;
    std::uint64_t controls_sent = 0;
    // round trips on the main stream
    std::uint64_t trips_sent = 0;
    std::uint64_t trip_sent_at = 0;
    std::vector<std::uint64_t> trip_times;
    bool job_done = false;
    std::uint64_t job_done_at = 0;
    bool failed = false;
    bool cut = false;  // closed unfinished by the end of an open-ended run: no failure
};

class Client {
public:
    Client(const Options& o, const volatile sig_atomic_t& stop) : o_(o), stop_(stop), config_(base_config(o)) {
        config_.version = o.version;
        config_.server_name = o.server_name;
        if (o.setups)
            mode_ = Mode::Setups;
        else if (o.idle_sessions)
            mode_ = Mode::Idle;
        // An idle session outlives its idle time-out, also a shorter one its peer offered. A
        // rebinding client keeps alive too: a NAT's new mapping is known to the peer only once
        // the client sends through it, and a client that moves while it waits for the peer
        // (all it sent acknowledged, its flow-control credit used up) would otherwise never
        // send again, as everything the peer sends goes to the mapping that is gone.
        if (mode_ == Mode::Idle || o.no_main_stream || o.partial_header || o.await_close_ms > 0 || o.rebind_after_ms) {
            config_.keep_alive_ns = std::min<std::uint64_t>(config_.idle_timeout_ns / 3, 3 * kSecond);
        }
    }

    int run() {
        if (!o_.ca_file.empty()) {
            const std::optional<std::string> ca = read_file(o_.ca_file);
            if (!ca) {
                std::fprintf(stderr, "orbel_peer: cannot read %s\n", o_.ca_file.c_str());
                return 1;
            }
            config_.trusted_pem = *ca;
        }
        const std::uint64_t started = monotonic_ns();
        std::uint64_t target = 1;
        std::uint64_t parallel = 1;
        if (mode_ == Mode::Setups) {
            target = *o_.setups == 0 ? UINT64_MAX : *o_.setups;
            parallel = o_.parallel == 0 ? 1 : o_.parallel;
        } else if (mode_ == Mode::Idle) {
            target = *o_.idle_sessions;
            parallel = o_.parallel == 0 ? 100 : o_.parallel;
        }
        // A run of a given duration has that long and a little more to close.
        const bool timed = o_.duration_s > 0 && open_ended();
        const double limit_s = timed ? std::max(o_.time_limit_s, o_.duration_s + 10) : o_.time_limit_s;
        const std::uint64_t limit = started + static_cast<std::uint64_t>(limit_s * 1e9);
        end_at_ = timed ? started + static_cast<std::uint64_t>(o_.duration_s * 1e9) : UINT64_MAX;
        // A single session's open-ended datagram run ends by itself at `end_at_` (then its
        // streams end as usual); the other runs close what is still open.
        const std::uint64_t end_at = mode_ == Mode::Single ? UINT64_MAX : end_at_;
        bool timed_out = false;
        bool idle_announced = false;
        while (true) {
            std::uint64_t now = monotonic_ns();
            // Told to stop (or idle sessions at the run's end): every connection closes, and
            // the loop ends once their closes went out.
            const bool ending = stop_ != 0 || now >= end_at;
            if (!ending) {
                while (started_ < target && active_.size() - settled_ < parallel) {
                    if (!start(now)) return 1;
                }
            } else {
                for (auto& c : active_) {
                    c->cut = c->cut || (!c->job_done && stop_ == 0);
                    c->peer->close(0, "");
                }
            }
            if (active_.empty() && (started_ >= target || ending)) break;
            // Idle sessions stay as long as they are told to.
            if (mode_ != Mode::Idle && now >= limit) {
                timed_out = true;
                break;
            }
            now = client_turn(active_, std::min(now + 50 * kMillisecond, std::min(end_at, limit)), batch_, batcher_,
                              o_.rebind_after_retry, o_.ppv2, *o_.connect, [&](Connection& c, std::uint64_t at) {
                                  progress(c, at);
                                  mute(c, at);
                              });
            std::erase_if(active_, [&](const std::unique_ptr<Connection>& c) {
                if (!c->peer->closed()) return false;
                conclude(*c);
                if (settles() && c->job_done) --settled_;
                return true;
            });
            if (mode_ == Mode::Idle && !idle_announced && settled_ == target) {
                idle_announced = true;
                std::printf("idle sessions: %" PRIu64 " open after %.3f s\n", settled_, seconds(now - started));
                std::fflush(stdout);
            }
        }
        const std::uint64_t elapsed = monotonic_ns() - started;
        if (timed_out) {
            std::printf("timed out after %.1f s\n", seconds(elapsed));
            for (auto& c : active_) {
                if (verbose()) report(*c);
                std::printf("close: %s\n", c->peer->closed() ? with_hex_code(c->peer->ended()).c_str() : "still open");
            }
            return 1;
        }
        double setups_per_s = 0;
        if (mode_ == Mode::Setups) {
            // An open-ended run is measured over its duration, not the closes after it.
            const std::uint64_t measured = end_at_ == UINT64_MAX ? elapsed : std::min(elapsed, end_at_ - started);
            setups_per_s = static_cast<double>(setups_done_) / std::max(seconds(measured), 1e-9);
            std::printf("setups: %" PRIu64 " done, %" PRIu64 " failed in %.3f s = %.1f/s\n", setups_done_, failures_,
                        seconds(measured), setups_per_s);
        }
        std::printf("rate: bytes_per_s=%.0f datagram_echoes_per_s=%.0f setups_per_s=%.1f\n", bytes_per_s_,
                    datagrams_per_s_, setups_per_s);
        return failures_ == 0 ? 0 : 1;
    }

private:
    [[nodiscard]] bool verbose() const { return mode_ == Mode::Single; }
    [[nodiscard]] bool first() const { return started_ <= 1 || verbose(); }
    [[nodiscard]] bool settles() const { return mode_ == Mode::Idle; }
    // Runs that last until --duration ends rather than until a count is reached.
    [[nodiscard]] bool open_ended() const {
        return mode_ == Mode::Idle || (o_.setups && *o_.setups == 0) || (o_.datagrams && *o_.datagrams == 0);
    }

    bool start(std::uint64_t now) {
        config_.seed = monotonic_ns() + started_;
        std::optional<ClientLink> link = ClientLink::open(config_, client_local(o_.bind, *o_.connect), *o_.connect, now,
                                                          "orbel_peer");
        if (!link) return false;
        auto c = std::make_unique<Connection>(std::move(*link), now);
        ++started_;
        c->send(batcher_, now, o_.ppv2, *o_.connect);
        active_.push_back(std::move(c));
        return true;
    }

    // The payload each stream carries after its confirmation, and what comes back.
    [[nodiscard]] std::uint64_t payload_sent() const { return o_.echo != 0 ? o_.echo : o_.upload; }
    [[nodiscard]] std::uint64_t payload_expected(bool main) const {
        if (o_.round_trips != 0) return main ? o_.round_trips * kRoundTripBytes : 0;
        return o_.echo != 0 ? o_.echo : o_.download;
    }

    void open_stream(Connection& c, bool main, std::uint64_t now) {
        Ngtcp2Peer& peer = *c.peer;
        const std::int64_t id = peer.open_bidi_stream();
        if (id < 0) {
            std::printf("cannot open a stream\n");
            c.failed = true;
            peer.close(0, "");
            return;
        }
        Bytes request;
        std::string what;
        if (main && !o_.channel) {
            request = encode_main_request(MainRequest{o_.session_id, o_.counter, o_.features, o_.extension_data});
            what = "main";
        } else {
            const std::string space = main ? o_.channel->first : "test";
            const std::string name = main ? o_.channel->second : "data" + std::to_string(c.streams.size());
            request = encode_channel_request(o_.session_id, space, name);
            what = "channel " + space + "::" + name;
        }
        ClientStream& s = c.streams.emplace_back();
        s.id = id;
        s.main = main;
        s.request_length = request.size();
        s.expect = payload_expected(main);
        std::size_t length = request.size();
        if (main && o_.partial_header) length = std::min(length, *o_.partial_header);
        peer.send(id, std::span(request).first(length), false);
        if (first() && verbose()) {
            std::printf("request on stream %" PRId64 ": %s, %zu of %zu bytes\n", id, what.c_str(), length,
                        request.size());
        }
        if (main) {
            c.request_sent_at = now;
            c.request_whole = length == request.size();
        }
    }

    void read_stream(Connection& c, ClientStream& s, std::uint64_t now) {
        Ngtcp2Peer& peer = *c.peer;
        std::vector<std::uint8_t> data = peer.take_stream_data(s.id);
        if (!s.reset_code) {
            if (const auto view = peer.stream(s.id); view && view->reset_code) s.reset_code = view->reset_code;
        }
        const bool fin = peer.stream_finished(s.id);
        if (!s.response) {
            s.in.append(data);
            data.clear();
            s.response = s.in.take_frame();
            if (!s.response) {
                if (!s.in.error().empty() && !c.failed) {
                    std::printf("stream %" PRId64 ": bad response frame: %s\n", s.id, s.in.error().c_str());
                    c.failed = true;
                }
                if (fin && !s.fin) {
                    s.fin = true;
                    if (verbose()) std::printf("stream %" PRId64 ": fin before a response\n", s.id);
                }
                return;
            }
            s.decoded = describe_response(*s.response);
            if (verbose()) {
                if (s.main) std::printf("response bytes: %s\n", spaced_hex(*s.response).c_str());
                std::printf("stream %" PRId64 ": response %s\n", s.id, s.decoded->text.c_str());
            }
            if (!s.decoded->ok) c.failed = true;
            if (s.main && s.decoded->ok && !s.decoded->confirm) c.aborted = true;
            if (s.main && s.decoded->confirm) c.confirmed_at = now;
            if (s.decoded->confirm && mode_ == Mode::Single) {
                // An echo comes back on the request's offsets; a download on the response's.
                const bool echoed = o_.echo != 0 || o_.round_trips != 0;
                s.check.emplace(echoed ? s.request_length : s.response->size(), o_.verify);
                if (s.main && o_.round_trips != 0) {
                    next_round_trip(c, s, now);
                } else if (payload_sent() != 0 || s.expect == 0) {
                    // With nothing to send or to wait for, the stream ends at once. The main
                    // stream is the session: through a relay its end ends every other stream
                    // and the datagrams, so it ends last (release_main_fin).
                    const bool hold = s.main && holds_main_fin();
                    peer.send_pattern(s.id, payload_sent(), !hold);
                    s.fin_sent = !hold;
                    s.fin_held = hold;
                }
            }
            data = s.in.take_rest();
        }
        if (s.check) s.check->add(data);
        // One round trip at a time: the next piece leaves when the last one is back whole.
        while (s.main && c.trips_sent != 0 && c.trip_times.size() < c.trips_sent &&
               s.check->received() >= c.trips_sent * kRoundTripBytes) {
            c.trip_times.push_back(now - c.trip_sent_at);
            if (c.trips_sent < o_.round_trips) next_round_trip(c, s, now);
        }
        if (fin && !s.fin) {
            s.fin = true;
            // Downloading, the client ends its side once the server ended its own.
            if (!s.fin_sent && !c.aborted) peer.send(s.id, {}, true);
            s.fin_sent = true;
        }
    }

    // A payload with further streams or datagrams beside the main stream's.
    [[nodiscard]] bool holds_main_fin() const {
        return mode_ == Mode::Single && (o_.streams != 0 || datagram_run() || o_.hold_main_ms != 0) &&
               o_.round_trips == 0;
    }

    // The main stream's held end goes once every further stream and the datagrams are done.
    void release_main_fin(Connection& c, std::uint64_t now) {
        ClientStream& main = c.streams.front();
        if (!main.fin_held || !c.further_opened) return;
        if (now < *c.confirmed_at + o_.hold_main_ms * kMillisecond) return;
        if (datagram_run() && !c.datagrams_done_at) return;
        if (!std::all_of(c.streams.begin() + 1, c.streams.end(), [](const ClientStream& s) { return s.done(); }))
            return;
        main.fin_held = false;
        main.fin_sent = true;
        c.peer->send(main.id, {}, true);
    }

    void next_round_trip(Connection& c, ClientStream& s, std::uint64_t now) {
        ++c.trips_sent;
        const bool last = c.trips_sent == o_.round_trips;
        c.peer->send_pattern(s.id, kRoundTripBytes, last);
        s.fin_sent = last;
        c.trip_sent_at = now;
    }

    [[nodiscard]] bool datagram_run() const { return o_.datagrams || o_.receive_datagrams; }
    // The datagrams expected back: the echoes of those sent, or those the server sources.
    [[nodiscard]] std::uint64_t datagrams_expected(const Connection& c) const {
        return o_.datagrams ? c.datagrams->sent() : *o_.receive_datagrams;
    }

    void exchange_datagrams(Connection& c, std::uint64_t now) {
        if (!datagram_run() || c.datagrams_done_at) return;
        Ngtcp2Peer& peer = *c.peer;
        if (!c.datagrams) {
            c.datagrams.emplace(now);
            c.datagrams_started_at = now;
            c.last_datagram_at = now;
        }
        for (const Bytes& d : peer.take_datagrams()) {
            ++c.received_datagrams;
            c.last_datagram_at = now;
            if (!o_.verify || datagram_intact(d, o_.dgram_size)) ++c.intact_datagrams;
        }
        if (o_.datagrams) {
            const std::uint64_t target = *o_.datagrams == 0 ? UINT64_MAX : *o_.datagrams;
            if (*o_.datagrams == 0 && now >= end_at_) {
                // An open-ended run ends with its duration; the echoes still out are not waited for.
                c.datagrams_done_at = now;
                return;
            }
            if (c.datagrams->pump(peer, c.received_datagrams, target, o_.in_flight, o_.dgram_size, now)) {
                // A run that gave up ended with its last echo.
                c.datagrams_done_at = c.received_datagrams >= target ? now : c.datagrams->last_answer_at();
            }
            return;
        }
        // Receiving only: done with the last one, or a second after the latest.
        if (c.received_datagrams >= *o_.receive_datagrams) {
            c.datagrams_done_at = now;
        } else if (now > c.last_datagram_at + kSecond) {
            c.datagrams_done_at = c.last_datagram_at;
        }
    }

    // What a relay sends the server beside the client's datagrams, made by the gateway's own
    // encoder: the counter the server was sent (the client's plus one) and this leg's RTT.
    void send_control(Connection& c, std::uint64_t now) {
        if (!o_.send_control_ms || c.job_done) return;
        if (!c.next_control_at) c.next_control_at = now;
        if (now < *c.next_control_at) return;
        const std::uint64_t counter = o_.counter.value_or(0) + 1;
        const std::uint64_t rtt = c.peer->stats().smoothed_rtt_ns;
        c.peer->send_datagram(common::control::encode_control_datagram(
            counter, std::chrono::nanoseconds(static_cast<std::int64_t>(rtt))));
        ++c.controls_sent;
        *c.next_control_at += *o_.send_control_ms * kMillisecond;
    }

    void progress(Connection& c, std::uint64_t now) {
        Ngtcp2Peer& peer = *c.peer;
        if (!peer.handshake_completed()) return;
        if (peer.closed()) {
            // What came with the peer's close is still read: a relay closes right after it
            // forwarded a stream's last bytes.
            for (ClientStream& s : c.streams) read_stream(c, s, now);
            note_job_done(c, now);
            return;
        }
        const std::uint64_t since_handshake = now - *peer.handshake_completed_at();
        if (!c.announced) {
            c.announced = true;
            if (first()) {
                std::printf("ALPN: %s\nversion: %s\nRetry: %s\nhandshake: %.3f ms\n", peer.alpn().c_str(),
                            version_text(peer.stats().version).c_str(), c.retry ? "yes" : "no",
                            static_cast<double>(*peer.handshake_completed_at() - c.started) / 1e6);
            }
            if (!o_.no_main_stream) open_stream(c, true, now);
        }
        // Counted from the confirm: the handshake is confirmed by then, and the rebinding falls
        // inside the relayed session rather than into the peer's handshake.
        if (o_.rebind_after_ms && !c.rebind_done && c.confirmed_at &&
            now - *c.confirmed_at >= *o_.rebind_after_ms * kMillisecond) {
            c.rebind_done = true;
            c.rebind("after " + std::to_string(*o_.rebind_after_ms) + " ms");
        }
        // The library refuses an update while the last one (perhaps the peer's) settles: the
        // client tries again each turn. Updates that two sides start before either has seen the
        // other's cross and make one phase change; waiting for the peer's keeps them apart
        // however late a loaded machine delivers it.
        const bool peer_updated = !o_.key_update_after_peer || peer.stats().key_updates > 0;
        if (o_.key_update_after_ms && !c.key_updated && peer_updated &&
            since_handshake >= *o_.key_update_after_ms * kMillisecond && peer.initiate_key_update(now)) {
            c.key_updated = true;
            std::printf("key update started after %.3f s\n", seconds(since_handshake));
        }
        for (ClientStream& s : c.streams) read_stream(c, s, now);
        // A response that does not decode ends the session: nothing sensible can follow it.
        if (c.failed && !c.job_done) {
            peer.close(0, "");
            return;
        }
        if (mode_ == Mode::Single && c.confirmed_at) {
            if (!c.further_opened) {
                c.further_opened = true;
                for (std::uint64_t i = 0; i < o_.streams; ++i) open_stream(c, false, now);
            }
            exchange_datagrams(c, now);
            send_control(c, now);
            release_main_fin(c, now);
        }
        const bool answered = !c.streams.empty() && c.streams.front().response.has_value();
        if (!c.job_done && c.request_whole && !answered &&
            now >= *c.request_sent_at + o_.response_timeout_ms * kMillisecond) {
            std::printf("response: none within %" PRIu64 " ms\n", o_.response_timeout_ms);
            c.failed = true;
            peer.close(0, "");
            return;
        }
        note_job_done(c, now);
        if (!c.job_done || settles()) return;
        const bool at_once = mode_ == Mode::Setups || c.failed;
        if (at_once || now >= c.job_done_at + o_.await_close_ms * kMillisecond) peer.close(0, "");
    }

    // With --mute-after-request, what the peer has to send once the server has its request is
    // dropped, acknowledgements and the client's own close included. The request counts as had
    // once its bytes are acknowledged (or answered): a 1-RTT acknowledgement also confirms the
    // handshake, so the client's last handshake flight is known to have arrived. Muting as soon
    // as the request was queued could drop that flight with it, and the server would never
    // finish its handshake.
    void mute(Connection& c, std::uint64_t now) {
        if (!o_.mute_after_request || c.streams.empty()) return;
        if (!c.muted) {
            const ClientStream& main = c.streams.front();
            const auto view = c.peer->stream(main.id);
            const bool had = main.response.has_value() || (view && view->acked >= main.request_length);
            if (!had) return;
            c.muted = true;
        }
        while (c.peer->poll_transmit(now)) {
        }
    }

    void note_job_done(Connection& c, std::uint64_t now) {
        if (c.job_done || !job_done(c)) return;
        c.job_done = true;
        c.job_done_at = now;
        if (settles()) ++settled_;
        if (mode_ == Mode::Setups && !c.failed) ++setups_done_;
        if (verbose()) report(c);
    }

    [[nodiscard]] bool job_done(const Connection& c) const {
        if (c.streams.empty() || !c.request_whole) return false;  // waits for the peer to end it
        const ClientStream& main = c.streams.front();
        if (mode_ != Mode::Single) return main.response.has_value();
        if (c.aborted) return main.fin;
        if (!c.confirmed_at || !c.further_opened) return false;
        const bool datagrams_done = !datagram_run() || c.datagrams_done_at;
        return datagrams_done &&
               std::all_of(c.streams.begin(), c.streams.end(), [](const ClientStream& s) { return s.done(); });
    }

    void report(Connection& c) {
        Ngtcp2Peer& peer = *c.peer;
        std::uint64_t bytes = 0;
        std::uint64_t last = c.job_done_at;
        for (const ClientStream& s : c.streams) {
            if (const auto view = peer.stream(s.id)) std::printf("%s\n", stream_line(s.id, *view).c_str());
            if (!s.check) continue;
            // An upload's rate is of the bytes the server took, the others' of those back.
            bytes += o_.upload != 0 ? o_.upload : s.check->received();
            const bool ok = s.intact();
            if (!ok) c.failed = true;
            std::printf("stream %" PRId64 ": payload %" PRIu64 "/%" PRIu64 " bytes, sha256 %s %s\n", s.id,
                        s.check->received(), s.expect, s.check->sha256().c_str(), ok ? "match" : "MISMATCH");
        }
        if (c.confirmed_at && bytes != 0 && last > *c.confirmed_at) {
            const std::uint64_t elapsed = last - *c.confirmed_at;
            bytes_per_s_ = static_cast<double>(bytes) / seconds(elapsed);
            std::printf("payload: %" PRIu64 " bytes %s in %.3f s = %.1f MiB/s\n", bytes,
                        o_.upload != 0 ? "sent" : "back", seconds(elapsed), mib_per_s(bytes, elapsed));
        }
        if (datagram_run() && c.datagrams) {
            const std::uint64_t end = c.datagrams_done_at.value_or(monotonic_ns());
            const std::uint64_t elapsed = end > c.datagrams_started_at ? end - c.datagrams_started_at : 0;
            datagrams_per_s_ = static_cast<double>(c.received_datagrams) / std::max(seconds(elapsed), 1e-9);
            std::printf("datagrams %" PRIu64 "/%" PRIu64 ", %" PRIu64 " intact (%.0f/s)\n", c.received_datagrams,
                        datagrams_expected(c), c.intact_datagrams, datagrams_per_s_);
            if (c.intact_datagrams != c.received_datagrams) c.failed = true;
        }
        if (!c.trip_times.empty()) {
            std::vector<std::uint64_t> sorted = c.trip_times;
            std::sort(sorted.begin(), sorted.end());
            const auto percentile = [&](std::size_t p) {
                return static_cast<double>(sorted[(sorted.size() - 1) * p / 100]) / 1e3;
            };
            std::printf("round trips: %zu of %" PRIu64 " bytes, p50 %.1f us, p99 %.1f us\n", sorted.size(),
                        kRoundTripBytes, percentile(50), percentile(99));
        }
        if (c.controls_sent != 0) std::printf("control datagrams sent: %" PRIu64 "\n", c.controls_sent);
        if (o_.key_update_after_ms) std::printf("key updates: %" PRIu64 "\n", peer.stats().key_updates);
    }

    void conclude(Connection& c) {
        if (c.cut && !c.job_done) return;
        if (!c.job_done) {
            // Ended by the peer before the job was: expected only where no answer can come.
            const bool expected_end = o_.no_main_stream || (o_.partial_header && !c.request_whole);
            if (!expected_end) c.failed = true;
            if (verbose()) report(c);
            if (!c.announced && first()) std::printf("Retry: %s\n", c.retry ? "yes" : "no");
        }
        if (c.failed) ++failures_;
        if (first() || c.failed) std::printf("close: %s\n", with_hex_code(c.peer->ended()).c_str());
        std::fflush(stdout);
    }

    const Options& o_;
    const volatile sig_atomic_t& stop_;
    Ngtcp2PeerConfig config_;
    Mode mode_ = Mode::Single;
    std::uint64_t end_at_ = UINT64_MAX;  // when an open-ended run ends
    std::vector<std::unique_ptr<Connection>> active_;
    std::uint64_t started_ = 0;
    std::uint64_t settled_ = 0;  // idle sessions confirmed and held open
    std::uint64_t setups_done_ = 0;
    std::uint64_t failures_ = 0;
    double bytes_per_s_ = 0;
    double datagrams_per_s_ = 0;
    ReceiveBatch batch_;
    TransmitBatcher batcher_;
};

}  // namespace

int run_client(const Options& o, const volatile sig_atomic_t& stop) { return Client(o, stop).run(); }

}  // namespace kestrune::tools::orbel
