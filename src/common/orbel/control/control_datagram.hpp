#pragma once

// The control datagram towards the remote-display server: two header bytes 00 03, then a
// ControlMessage holding the intermediate counter and the client leg's round-trip time in
// whole milliseconds (zero fields are not written, so it is 22, 13 or 4 bytes long).

#include <chrono>
#include <cstdint>
#include <vector>

namespace kestrune::common::control {

inline constexpr std::uint8_t kControlDatagramHeader[] = {0x00, 0x03};

[[nodiscard]] std::vector<std::uint8_t> encode_control_datagram(std::uint64_t intermediate_counter,
                                                                std::chrono::nanoseconds client_rtt);

}  // namespace kestrune::common::control
