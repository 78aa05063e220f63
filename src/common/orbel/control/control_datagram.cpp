/*
 * Builds one control datagram by serialising a protobuf message and placing its bytes directly
 * behind the fixed header.
 */
#include "common/orbel/control/control_datagram.hpp"

#include <algorithm>
#include <iterator>
#include <string>

#include "control_message.pb.h"

namespace kestrune::common::control {

std::vector<std::uint8_t> encode_control_datagram(std::uint64_t intermediate_counter,
                                                  std::chrono::nanoseconds client_rtt) {
    orbel::control::ControlMessage message;
    auto* stats = message.mutable_intermediate_network_stats();
    stats->set_intermediate_counter(intermediate_counter);
    // The cast drops the fraction: 1,999,999 ns gives 1, and a positive time below one millisecond
    // gives 0.
    stats->set_rtt_ms(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(client_rtt).count()));
    const std::string encoded = message.SerializeAsString();
    // Sized once: the header and the message are copied into their places.
    std::vector<std::uint8_t> datagram(std::size(kControlDatagramHeader) + encoded.size());
    // copy returns the position after the last header byte, which is offset 2 and where the
    // message begins.
    const auto message_start = std::copy(std::begin(kControlDatagramHeader), std::end(kControlDatagramHeader),
                                         datagram.begin());
    std::copy(encoded.begin(), encoded.end(), message_start);
    return datagram;
}

}  // namespace kestrune::common::control
