/*
 * Compares encoded control datagrams byte for byte, with a zero counter or round-trip time left
 * out.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "common/orbel/control/control_datagram.hpp"
#include "support/hex_bytes.hpp"

namespace kestrune::common::control {
namespace {

using namespace std::chrono_literals;

TEST(ControlDatagram, WritesOnlyTheFieldsThatAreNotZero) {
    struct Case {
        std::uint64_t counter;
        std::chrono::nanoseconds rtt;
        std::string hex;
    };
    // 23900 microseconds are cut to 23 ms (0x17); 900 become 0 and drop the field. The length
    // after 0a is 0x12 for two nine-byte fields, 0x09 for one.
    const Case cases[] = {
        {5, std::chrono::microseconds(23900), "0003 0a12 09 0500000000000000 11 1700000000000000"},
        {5, std::chrono::microseconds(900), "0003 0a09 09 0500000000000000"},
        {0, 12ms, "0003 0a09 11 0c00000000000000"},
        {0, 0ns, "0003 0a00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encode_control_datagram(c.counter, c.rtt), testing::hex_bytes(c.hex)) << c.hex;
    }
}

}  // namespace
}  // namespace kestrune::common::control
