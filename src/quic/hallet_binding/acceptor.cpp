/*
 * Listens for QUIC connections and hands out the attempts that pass the accept policy.
 * HalletAcceptor::create builds one server configuration and one endpoint per socket; accept()
 * then draws attempts through take_attempts into a queue, has the endpoint concerned decide them
 * one at a time, and returns an accepted one as a HalletConnecting. Its caller may ask zuk_alpn()
 * for the negotiated protocol first and then calls handshake(), which uses the attempt up. The
 * acceptor shares the queue with a waiting accept(), whose look at the closed flag tells it that
 * the acceptor is gone.
 */
#include "quic/hallet_binding/acceptor.hpp"

#include <sys/socket.h>

#include <any>
#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <string_view>
#include <tuple>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/errors/error.hpp"
#include "common/logging/log.hpp"
#include "common/logging/text_escape.hpp"
#include "common/os/bound_socket.hpp"
#include "common/sync/race.hpp"
#include "common/tls/tls_builders.hpp"
#include "hallet/incoming/incoming.hpp"
#include "hallet/runtime/udp_state.hpp"
#include "hallet_proto_tls/crypto/primitives.hpp"
#include "hallet_proto_tls/crypto/tls/quic_server_config.hpp"
#include "hallet_proto_tls/crypto/tls/tls_session.hpp"
#include "quic/hallet_binding/congestion.hpp"
#include "quic/hallet_binding/error_mapping.hpp"
#include "quic/hallet_binding/log_target.hpp"
#include "quic/hallet_binding/transport_settings.hpp"

namespace kestrune::quic::hallet_binding {

namespace asio = boost::asio;
namespace gw = common::gateway_errors;
using common::config::QuicZukAlpn;
using udp = asio::ip::udp;

namespace {

// The ALPN as it was negotiated, for the refusal of an unknown one: valid UTF-8 with every
// character outside printable ASCII escaped, anything else "<N/A>".
std::string render_alpn(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The loop below reads continuation bytes without a bounds check of its own; this test
    // guarantees that a sequence begun by a lead byte is complete.
    if (!common::logging::is_valid_utf8(text)) return "<N/A>";
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t code = static_cast<char32_t>(length == 1 ? lead : lead & (0x7FU >> length));
        for (std::size_t k = 1; k < length; ++k) code = (code << 6U) | (static_cast<std::uint8_t>(text[i + k]) & 0x3FU);
        // Advanced before the switch, since its cases continue the loop directly and would
        // otherwise meet the same character again.
        i += length;
        switch (code) {
            case U'\t': out += "\\t"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\n': out += "\\n"; continue;
            case U'"': out += "\\\""; continue;
            case U'\'': out += "\\'"; continue;
            case U'\\': out += "\\\\"; continue;
            default: break;
        }
        if (code >= 0x20 && code <= 0x7E) {
            out += static_cast<char>(code);
        } else {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(code));
        }
    }
    return out;
}

// "127.0.0.1:4433", for the failure of the endpoint over `fd`.
std::string local_address_text(int fd) {
    ::sockaddr_storage address{};
    ::socklen_t length = sizeof address;
    // The text serves the error message of create(), so a failing lookup gives a placeholder
    // instead of an error of its own.
    if (::getsockname(fd, reinterpret_cast<::sockaddr*>(&address), &length) != 0) return "<unknown>";
    const auto local = to_udp_endpoint(::hallet::runtime::to_socket_address(address));
    return common::config::to_string(common::config::SocketAddress{local.address(), local.port()});
}

// Matches the whole id byte for byte, so a mere prefix is unknown. A protocol added to the
// enumeration must be added to this list too, or zuk_alpn() refuses it even when the configuration
// offers it.
std::optional<QuicZukAlpn> alpn_of(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    for (const auto alpn :
         {QuicZukAlpn::Zuk10, QuicZukAlpn::Zuk02Draft, QuicZukAlpn::Zuk01Draft, QuicZukAlpn::Orbel20Basic}) {
        if (common::config::alpn_id(alpn) == text) return alpn;
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> alpn_protocols(std::span<const QuicZukAlpn> list) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const auto alpn : list) out.emplace_back(common::config::alpn_id(alpn));
    return out;
}

// ---- the attempt ----

// The attempt behind its asynchronous lock: a channel of capacity one holds the lock's
// token while somebody owns it.
struct HalletConnecting::State {
    // Capacity one makes the channel a lock: the first send goes through at once, a second waits
    // until the holder has taken its token out again.
    State(asio::any_io_executor executor, ::hallet::connection::Connecting attempt)
        : connecting(std::move(attempt)), lock(std::move(executor), 1) {}

    ::hallet::connection::Connecting connecting;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> lock;
};

// The remote address must be read before the attempt is moved into the State. Members are
// initialised in the order of their declaration, so remote_address_ has to stay declared ahead of
// state_.
HalletConnecting::HalletConnecting(asio::any_io_executor executor, udp::endpoint local_address,
                                   ::hallet::connection::Connecting connecting, Leg leg)
    : local_address_(std::move(local_address)),
      remote_address_(to_udp_endpoint(connecting.remote_address())),
      leg_(leg),
      state_(std::make_unique<State>(std::move(executor), std::move(connecting))) {}

// Defaulted here and not in the header, because destroying or replacing the unique_ptr needs State
// to be a complete type.
HalletConnecting::HalletConnecting(HalletConnecting&&) noexcept = default;
HalletConnecting& HalletConnecting::operator=(HalletConnecting&&) noexcept = default;
HalletConnecting::~HalletConnecting() = default;

// Takes the lock, waits for the handshake data and translates the protocol found in it. The
// attempt is not consumed, so handshake() can follow; the reverse order is not possible, as
// handshake() leaves state_ null and this method dereferences it.
asio::awaitable<transport::Outcome<std::optional<QuicZukAlpn>>> HalletConnecting::zuk_alpn() {
    using Result = transport::Outcome<std::optional<QuicZukAlpn>>;
    // Bound to the heap object and not to `this`, so a HalletConnecting moved during the waits
    // below leaves the reference valid.
    State& state = *state_;
    (void)co_await state.lock.async_send(boost::system::error_code(), asio::as_tuple(asio::use_awaitable));
    // Released however this ends, an abandoned wait included.
    struct Unlock {
        State& state;
        // Taking the token out is the unlock. A destructor cannot await, hence the receive that
        // does not wait.
        ~Unlock() {
            (void)state.lock.try_receive([](boost::system::error_code) {});
        }
    } unlock{state};

    auto data = co_await state.connecting.handshake_data();
    if (!data) {
        namespace events = hallet_proto::connection::events;
        // A timeout becomes a plain close; other reasons count as bad input from the peer, with
        // the original error kept as text.
        const bool timed_out = data.error().get<events::error::TimedOut>() != nullptr;
        const gw::ErrorKind kind = timed_out ? gw::ErrorKind(gw::ConnectionClosed{gw::CloseReason::Timeout})
                                             : gw::ErrorKind(gw::ConnectionTerminated{
                                                   gw::BadInput{gw::BadInputKind::QuicConnectionError}});
        co_return Result(std::unexpected(
            gw::GatewayError(kind, std::nullopt, false, common::errors::Error(fmt::format("{}", data.error())))
                .context("Cannot retrieve handshake data")));
    }
    // The pointer form of any_cast yields null for another type instead of throwing. The result
    // points into `data`, which therefore has to outlive its uses below.
    const auto* handshake = std::any_cast<hallet_proto_tls::crypto::tls::HandshakeData>(&*data);
    if (handshake == nullptr)
        co_return Result(std::unexpected(internal_failure(common::errors::Error("Invalid TLS backend"))));
    // No negotiated protocol is a success without a value, whereas an unknown protocol is an error
    // further down, so callers can tell the two apart.
    if (!handshake->protocol) co_return Result(std::nullopt);
    if (auto alpn = alpn_of(*handshake->protocol)) co_return Result(*alpn);
    co_return Result(std::unexpected(
        gw::GatewayError(
            gw::ConnectionTerminated{gw::BadInput{gw::BadInputKind::Alpn}}, std::nullopt, false,
            common::errors::Error(fmt::format("Unsupported ALPN for ZUK ('{}')", render_alpn(*handshake->protocol))))
            .context("Cannot parse ZUK ALPN")));
}

// The body starts when it is first awaited, so the object has to live until then. The State dies
// with this coroutine, so a zuk_alpn() on the same attempt must have ended before.
asio::awaitable<transport::Outcome<HalletConnection>> HalletConnecting::handshake() && {
    // The attempt is this call's from here on, whatever becomes of the object it was.
    auto state = std::move(state_);
    // Copied before the first suspension, for the object may be destroyed while the handshake is
    // awaited.
    const Leg leg = leg_;
    auto established = co_await state->connecting.established();
    if (!established) {
        auto error = map_hallet_connection_error(established.error(), leg);
        error.set_during_handshake(true);
        co_return std::unexpected(std::move(error).context("Cannot complete handshake"));
    }
    co_return HalletConnection(std::move(*established), leg);
}

// ---- one endpoint ----

namespace {

// A free coroutine that owns the wait through its parameter, so its frame holds no pointer to an
// endpoint or acceptor.
asio::awaitable<transport::Outcome<::hallet::incoming::Incoming>> attempt_of(
    asio::awaitable<std::optional<::hallet::incoming::Incoming>> accepted) {
    auto incoming = co_await std::move(accepted);
    if (!incoming) {
        co_return std::unexpected(gw::GatewayError(gw::ConnectionClosed{gw::CloseReason::Closed}, std::nullopt, false,
                                                   common::errors::Error("Acceptor closed unexpectedly")));
    }
    co_return std::move(*incoming);
}

}  // namespace

// This is a plain function: endpoint_.accept() is called at once, while the object exists, and the
// returned wait carries its result. As a coroutine it would start later and read `this` then.
asio::awaitable<transport::Outcome<::hallet::incoming::Incoming>> HalletServerEndpoint::next_attempt() const {
    return attempt_of(endpoint_.accept());
}

// Checks the connection limit, then the address, then accepts. An empty result tells accept() to
// go on with the next attempt; an error inside the optional ends that accept() call.
std::optional<transport::Outcome<HalletServerEndpoint::Accepted>> HalletServerEndpoint::decide(
    ::hallet::incoming::Incoming incoming) const {
    // The limit comes first: over it even an unvalidated address is refused, not retried.
    if (endpoint_.open_connections() >= max_connections_) {
        // Reaching the limit is enough: with a limit of 100 an attempt passes at 99 open
        // connections and is refused at 100. A limit of 0 refuses everything.
        KLOG_DEBUG("Refusing due to open connection limit");
        std::move(incoming).refuse();
        return std::nullopt;
    }
    // After a Retry the client has to come back with a token showing that it receives at its
    // address. It then arrives as a new attempt, so nothing is kept for it here.
    if (use_retry_ && !incoming.remote_address_validated()) {
        KLOG_DEBUG("Requiring connection to validate its address");
        if (auto retried = std::move(incoming).retry(); !retried) {
            // Validated after all: nothing is left to ask, so it is refused.
            std::move(retried.error().incoming).refuse();
        }
        return std::nullopt;
    }
    auto accepted = std::move(incoming).accept();
    // An attempt that cannot be accepted is dropped with a log line and does not surface as a
    // failure of accept().
    if (!accepted) {
        KLOG_WARN("Cannot accept incoming connection (dropping): {}", accepted.error());
        return std::nullopt;
    }
    auto local = endpoint_.local_addr();
    // Unlike the cases above this is reported to the caller, since it concerns the endpoint and
    // not the peer. The attempt just accepted is given up with the return.
    if (!local) {
        return transport::Outcome<Accepted>(
            std::unexpected(internal_failure(common::errors::Error(local.error()))
                                .context("Cannot retrieve bind-address for connecting")));
    }
    return transport::Outcome<Accepted>(std::in_place, std::move(*accepted), to_udp_endpoint(*local));
}

// ---- the acceptor ----

std::expected<UdpSocketFd, gw::GatewayError> HalletAcceptor::build_udp_socket(
    const common::config::SocketAddress& address) {
    // With ipv6_only a socket on the IPv6 wildcard address leaves the same port free for a
    // separate IPv4 socket.
    auto fd = common::os::bind_socket(address.ip, address.port,
                                      {.transport = common::os::Transport::Udp,
                                       .ipv6_only = true,
                                       .reuse_address = false,
                                       .non_blocking = false,
                                       .no_delay = false,
                                       .backlog = std::nullopt});
    if (!fd) return std::unexpected(internal_failure(std::move(fd.error())));
    return std::move(*fd);
}

// Assembles TLS, token key and transport settings into a fresh object without touching an
// endpoint, which lets reload_config() fail without side effects.
transport::Outcome<std::shared_ptr<const hallet_proto::config::ServerConfig>> HalletAcceptor::build_config(
    const common::config::Config& config) {
    const auto& gateway = config.gateway;
    std::shared_ptr<hallet_proto::config::TransportConfig> transport;
    KESTRUNE_TRY_ASSIGN(transport, transport_settings(gateway));
    KLOG_DEBUG("Acceptor transport configuration: {}", *transport);
    std::string alpn_list;
    for (const auto alpn : gateway.quic_zuk_alpn) {
        if (!alpn_list.empty()) alpn_list += ", ";
        alpn_list += common::config::debug_name(alpn);
    }
    KLOG_DEBUG("QUIC acceptor supported ZUK ALPN: [{}]", alpn_list);

    std::shared_ptr<const hallet_proto_tls::crypto::tls::QuicServerConfig> crypto;
    // The protocols offered in TLS are written with alpn_id(), the same function alpn_of()
    // compares the negotiated one against.
    KESTRUNE_TRY_ASSIGN(crypto, quic_crypto<hallet_proto_tls::crypto::tls::QuicServerConfig>(
                                    common::tls::ServerTlsConfigBuilder(common::config::tls_server_config(gateway),
                                                                        alpn_protocols(gateway.quic_zuk_alpn))
                                        .build_quic(),
                                    "Cannot create TLS configuration for acceptor", "cannot build QUIC acceptor"));
    // The token key is drawn anew on each call: endpoints made by one create() share it through
    // this object, and a reload brings a different one.
    auto server = std::make_shared<hallet_proto::config::ServerConfig>(
        std::move(crypto), hallet_proto_tls::crypto::primitives::HkdfTokenKey::random());
    // Set while the object is still mutable and unshared; callers receive a pointer to const.
    server->transport(std::move(transport));
    server->migration(gateway.enable_quic_connection_migration);
    server->ppv2_enabled(gateway.quic_enable_ppv2);
    return server;
}

transport::Outcome<std::optional<HalletAcceptor>> HalletAcceptor::create(
    const common::config::Config& config, std::vector<UdpSocketFd> sockets,
    std::shared_ptr<::hallet::runtime::Runtime> runtime) {
    // A failure leaves `sockets` to close what no endpoint took over.
    std::shared_ptr<const hallet_proto::config::ServerConfig> server;
    KESTRUNE_TRY_ASSIGN(server, build_config(config));
    if (sockets.empty()) return std::optional<HalletAcceptor>();
    // May still be null afterwards; the loop turns that into an ordinary creation error.
    if (!runtime) runtime = ::hallet::runtime::default_runtime();
    std::vector<HalletServerEndpoint> endpoints;
    for (auto& socket : sockets) {
        const int fd = socket.get();
        // Read while the descriptor is still owned here: after release() it belongs to the
        // endpoint and may be closed by the time the message is composed.
        const auto local = local_address_text(fd);
        // Ownership of the descriptor passes on in the first branch alone; without a runtime it
        // stays in `socket` and is closed with the vector. Every endpoint draws its own random
        // HMAC key but shares `server`.
        auto endpoint = runtime
                            ? ::hallet::endpoint::Endpoint::create(
                                  std::make_shared<hallet_proto::config::EndpointConfig>(
                                      hallet_proto_tls::crypto::primitives::HmacSha256Key::random()),
                                  server, socket.release(), runtime)
                            : std::expected<::hallet::endpoint::Endpoint, ::hallet::endpoint::IoError>(std::unexpected(
                                  ::hallet::endpoint::IoError{std::make_error_code(std::errc::io_error),
                                                              std::string(::hallet::runtime::kNoRuntime)}));
        if (!endpoint) {
            // Endpoints created so far are dropped with the local vector, so the caller gets one
            // for each socket or none.
            return std::unexpected(internal_io_failure(endpoint.error())
                                       .context(fmt::format("Failure on acceptor-endpoint creation for {}", local)));
        }
        // The limit applies per endpoint, not to the acceptor as a whole: two sockets with a limit
        // of 1000 allow up to 2000 connections together.
        endpoints.emplace_back(std::move(*endpoint), config.gateway.quic_max_connections,
                               config.gateway.quic_use_retry);
    }
    return std::optional<HalletAcceptor>(HalletAcceptor(std::move(endpoints)));
}

HalletAcceptor& HalletAcceptor::operator=(HalletAcceptor&& other) noexcept {
    if (this != &other) {
        // The old queue is closed before it is replaced, so an accept() waiting on it ends with an
        // error and does not carry on with the new endpoints.
        close();
        endpoints_ = std::move(other.endpoints_);
        queue_ = std::move(other.queue_);
    }
    return *this;
}

HalletAcceptor::~HalletAcceptor() { close(); }

void HalletAcceptor::close() {
    // Null after the acceptor was moved from; the queue then belongs to the new owner and must
    // stay open.
    if (!queue_) return;
    // A waiting accept() holds its own reference to the queue, so the flag outlives the acceptor
    // and is found on waking.
    queue_->closed = true;
    queue_->ready.clear();
}

// Starts one wait per endpoint, lets them race and moves what came into the queue. If the second
// and third of three endpoints deliver in the same wake-up, the queue receives index 1 and then 2:
// accept() takes the former, and the next call finds the latter without waiting.
asio::awaitable<void> HalletAcceptor::take_attempts(std::shared_ptr<Queue> queue,
                                                    const std::vector<HalletServerEndpoint>& endpoints) {
    using Taken = std::vector<std::optional<Ready>>;
    // The endpoint's wait is taken now, while the acceptor surely exists: the coroutine that
    // awaits it runs later, when it may be gone. Each keeps what it took itself, for a race
    // drops what its losers took.
    auto one = [](asio::awaitable<transport::Outcome<::hallet::incoming::Incoming>> next, std::size_t index,
                  Taken& taken) -> asio::awaitable<void> {
        auto attempt = co_await std::move(next);
        taken[index].emplace(Ready{index, std::move(attempt)});
    };
    // Sized once and not grown, because the coroutines below write to their slots through a
    // reference.
    Taken taken(endpoints.size());
    if (endpoints.size() == 1) {
        co_await one(endpoints.front().next_attempt(), 0, taken);
        queue->ready.push_back(std::move(*taken.front()));
        co_return;
    }
    std::vector<asio::awaitable<void>> attempts;
    attempts.reserve(endpoints.size());
    // next_attempt() is evaluated here, ahead of the first suspension; after that `endpoints` may
    // dangle and is not used again.
    for (std::size_t i = 0; i < endpoints.size(); ++i) attempts.push_back(one(endpoints[i].next_attempt(), i, taken));
    // Once one completes the others are cancelled. Every attempt taken is kept, in endpoint
    // order: the first is decided now, the others on the next calls, and when the caller's
    // own task was cancelled meanwhile all of them wait.
    std::exception_ptr cancelled;
    // The exception is held back until the queue is filled. Letting it pass directly would destroy
    // `taken` and with it the attempts that already arrived.
    try {
        (void)co_await common::sync::race_all(std::move(attempts));
    } catch (...) {
        cancelled = std::current_exception();
    }
    for (auto& ready : taken) {
        if (ready) queue->ready.push_back(std::move(*ready));
    }
    if (cancelled) std::rethrow_exception(cancelled);
}

asio::awaitable<transport::Outcome<HalletConnecting>> HalletAcceptor::accept() {
    auto executor = co_await asio::this_coro::executor;
    // This copy of the shared pointer keeps the queue usable when the acceptor is destroyed during
    // the wait.
    const auto queue = queue_;
    for (;;) {
        if (queue->ready.empty()) co_await take_attempts(queue, endpoints_);
        // Has to come before the next use of a member. Nothing below suspends until the loop waits
        // again, so the check need not be repeated.
        if (queue->closed) {
            // The acceptor went while this accept waited: `this` is gone, and what came is
            // refused as the acceptor's own attempts were.
            queue->ready.clear();
            co_return std::unexpected(gw::GatewayError(gw::ConnectionClosed{gw::CloseReason::Closed}, std::nullopt,
                                                       false, common::errors::Error("Acceptor closed")));
        }
        auto next = std::move(queue->ready.front());
        queue->ready.pop_front();
        // An endpoint's own failure ends this call; further entries stay queued for the next one.
        if (!next.attempt) co_return std::unexpected(std::move(next.attempt.error()));
        // The attempt goes back to the endpoint it came from, whose connection count and Retry
        // switch apply.
        auto decided = endpoints_[next.endpoint].decide(std::move(*next.attempt));
        if (!decided) continue;
        if (!*decided) co_return std::unexpected(std::move(decided->error()));
        // The pair holds the attempt first and the address second, the reverse of the
        // constructor's order. The executor is that of the accepting coroutine.
        co_return HalletConnecting(executor, std::move((*decided)->second), std::move((*decided)->first), Leg::Client);
    }
}

transport::Outcome<void> HalletAcceptor::reload_config(const common::config::Config& config) {
    std::shared_ptr<const hallet_proto::config::ServerConfig> server;
    KESTRUNE_TRY_ASSIGN(server, build_config(config));
    // Reached once the new configuration is complete, so a failed build leaves no mixture of old
    // and new among the endpoints.
    for (const auto& endpoint : endpoints_) endpoint.endpoint().set_server_config(server);
    return {};
}

// Follows the order of the sockets given to create(). One failing lookup discards the addresses
// gathered so far.
transport::Outcome<std::vector<udp::endpoint>> HalletAcceptor::local_addresses() const {
    std::vector<udp::endpoint> out;
    for (const auto& endpoint : endpoints_) {
        auto local = endpoint.endpoint().local_addr();
        if (!local) {
            return std::unexpected(
                internal_failure(common::errors::Error(local.error())).context("Cannot retrieve listen address"));
        }
        out.push_back(to_udp_endpoint(*local));
    }
    return out;
}

}  // namespace kestrune::quic::hallet_binding
