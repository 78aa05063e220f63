/*
 * Formats an endpoint as address:port, bracketing IPv6 hosts so the port's colon stays distinct.
 */
#include "ppv2_parser/socket_address.hpp"

#include <fmt/format.h>

namespace ppv2_parser {

std::string SocketAddress::to_string() const {
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
    return fmt::format("{}:{}", address.to_string(), port);
}

}  // namespace ppv2_parser
