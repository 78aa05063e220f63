/*
 * Turns a write error into text by visiting its variant; an alternative without an overload here
 * would not compile. Only the stopped case carries a number, the peer's code.
 */
#include "hallet_proto/connection/streams/errors.hpp"

namespace hallet_proto::connection::streams::errors {

std::string describe(const WriteError& error) {
    struct Visitor {
        std::string operator()(Blocked) const { return "unable to accept further writes"; }
        std::string operator()(Stopped s) const { return fmt::format("stopped by peer: code {}", s.code.into_inner()); }
        std::string operator()(ClosedStream) const { return "closed stream"; }
    };
    return std::visit(Visitor{}, error);
}

}  // namespace hallet_proto::connection::streams::errors
