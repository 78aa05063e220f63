/*
 * Builds the close frame that carries a transport error to the peer, and words the reason a
 * connection ended for logs and users. The formatter visits the variant in `ConnectionError` and
 * picks between a readable sentence and a debug form by the `debug` flag of its base.
 */
#include "hallet_proto/connection/events.hpp"

#include <type_traits>

namespace hallet_proto::connection::events {

frame::Close close_frame(const transport_error::Error& e) {
    // The text goes on as bytes with an explicit length, so it needs no terminator and may be
    // empty.
    const auto* text = reinterpret_cast<const std::uint8_t*>(e.reason.data());
    return frame::Close{frame::ConnectionClose{e.code, e.frame, util::Bytes::copy_from({text, e.reason.size()})}};
}

}  // namespace hallet_proto::connection::events

auto fmt::formatter<hallet_proto::connection::events::ConnectionError>::format(
    const hallet_proto::connection::events::ConnectionError& e, fmt::format_context& ctx) const -> decltype(ctx.out()) {
    namespace err = hallet_proto::connection::events::error;
    auto out = ctx.out();
    const bool dbg = debug;
    return std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, err::VersionMismatch>) {
                return fmt::format_to(out, "{}",
                                      dbg ? "VersionMismatch" : "peer doesn't implement any supported version");
            } else if constexpr (std::is_same_v<T, err::TransportError>) {
                // The debug choice is handed down with `{:?}`, so the nested error is asked for
                // its debug form too.
                return dbg ? fmt::format_to(out, "TransportError({:?})", v.error) : fmt::format_to(out, "{}", v.error);
            } else if constexpr (std::is_same_v<T, err::ConnectionClosed>) {
                // A transport close reads "aborted" and an application close "closed", which keeps
                // the two apart in plain text.
                return dbg ? fmt::format_to(out, "ConnectionClosed({:?})", v.frame)
                           : fmt::format_to(out, "aborted by peer: {}", v.frame);
            } else if constexpr (std::is_same_v<T, err::ApplicationClosed>) {
                return dbg ? fmt::format_to(out, "ApplicationClosed({:?})", v.frame)
                           : fmt::format_to(out, "closed by peer: {}", v.frame);
            } else if constexpr (std::is_same_v<T, err::Reset>) {
                return fmt::format_to(out, "{}", dbg ? "Reset" : "reset by peer");
            } else if constexpr (std::is_same_v<T, err::TimedOut>) {
                return fmt::format_to(out, "{}", dbg ? "TimedOut" : "timed out");
            } else if constexpr (std::is_same_v<T, err::LocallyClosed>) {
                return fmt::format_to(out, "{}", dbg ? "LocallyClosed" : "closed");
            } else {
                // An alternative added to the variant without a branch here stops the build
                // instead of printing as exhausted ids.
                static_assert(std::is_same_v<T, err::CidsExhausted>);
                return fmt::format_to(out, "{}", dbg ? "CidsExhausted" : "CIDs exhausted");
            }
        },
        e.value);
}
