#pragma once

// orbel_peer's command line (see kUsage in main.cpp) and its two roles.

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbel_wire.hpp"
#include "tools/ngpeer/peer_loop.hpp"

namespace kestrune::tools::orbel {

// `--flood KIND:N` (see flood.cpp).
enum class FloodKind { Initials, Cids };
struct FloodOption {
    FloodKind kind = FloodKind::Initials;
    std::uint64_t count = 0;
};

// Beside the shared ones (--listen, --connect, --bind, --idle-timeout, --max-udp-payload,
// --duration, --time-limit, --log, --quiet, --retry, --cert, --key, --server-name, --echo,
// --streams, here the further streams beside the main one, --datagrams, --dgram-size,
// --in-flight, --parallel, --ppv2, --rebind-after-retry).
struct Options : PeerOptions {
    std::vector<std::string> alpns;  // client: the first only
    bool verify = true;              // SHA-256 and pattern checks of the payload
    std::optional<std::uint64_t> key_update_after_ms;
    bool key_update_after_peer = false;  // client: its update waits for the server's
    std::optional<std::string> ciphers;  // a GnuTLS priority string instead of the library's default
    // server
    Answer answer{Answer::Kind::Confirm, 1, {2}, 0};
    std::optional<std::uint64_t> source;            // sends this many bytes on each stream after its answer
    std::optional<std::uint64_t> source_datagrams;  // sends this many datagrams after its confirmation
    bool sink = false;                              // takes each stream's bytes without sending them back
    bool no_datagrams = false;
    // What the forwarded requests must carry (the session id on every stream's request).
    std::optional<std::string> expect_session;
    std::optional<std::uint64_t> expect_counter;
    std::optional<std::vector<std::uint32_t>> expect_features;
    std::optional<std::string> expect_ext_data;
    std::string cert_out;  // where the (self-signed) certificate is written for the gateway to trust
    // client
    std::string ca_file;  // verifies the server's certificate against it when given
    std::uint32_t version = 1;
    std::string session_id = "s-1";
    std::optional<std::uint64_t> counter;
    std::vector<std::uint32_t> features;
    std::string extension_data;
    bool no_main_stream = false;
    std::optional<std::size_t> partial_header;
    std::optional<std::pair<std::string, std::string>> channel;  // namespace, name
    std::uint64_t download = 0;
    std::uint64_t upload = 0;
    std::uint64_t round_trips = 0;                   // 1 KiB echoes on the main stream, one at a time
    std::optional<std::uint64_t> receive_datagrams;  // from the server's --source-datagrams
    std::optional<std::uint64_t> send_control_ms;    // a relay's control datagrams, this often
    std::optional<std::uint64_t> setups;
    std::optional<std::uint64_t> idle_sessions;
    std::optional<std::uint64_t> rebind_after_ms;
    std::uint64_t hold_main_ms = 0;  // the main stream's end waits this long after the confirm
    std::uint64_t response_timeout_ms = 10'000;
    std::uint64_t await_close_ms = 3'000;
    bool mute_after_request = false;  // sends nothing once the server acknowledged its request
    std::optional<FloodOption> flood;
};

// The configuration both roles start from.
[[nodiscard]] Ngtcp2PeerConfig base_config(const Options& o);

int run_client(const Options& o, const volatile sig_atomic_t& stop);
int run_server(const Options& o, const volatile sig_atomic_t& stop);
[[nodiscard]] std::optional<FloodOption> parse_flood(std::string_view value);
int run_flood(const Options& o, const volatile sig_atomic_t& stop);

}  // namespace kestrune::tools::orbel
