// QUIC transport parameters from an untrusted peer. The first byte's low bit picks the
// reading side; the rest is the extension's value. Parameters that read cleanly write to
// bytes that read back to the same parameters.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "hallet_proto/transport_parameters.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace tp = hallet_proto::transport_parameters;
    if (size == 0) return 0;
    const auto side = (data[0] & 1) != 0 ? hallet_proto::Side::Server : hallet_proto::Side::Client;
    const auto params = tp::TransportParameters::read(side, std::span(data + 1, size - 1));
    if (!params) return 0;
    hallet_proto::util::BytesMut out;
    params->write(out);
    const auto again = tp::TransportParameters::read(side, out);
    if (!again || *again != *params) std::abort();
    return 0;
}
