/*
 * Greedily joins lines into datagrams in one pass.
 */
#include "common/observability/metrics/statsd/packer.hpp"

namespace kestrune::common::metrics::statsd {

std::vector<std::string> pack_datagrams(std::span<const std::string> lines, std::size_t max_bytes) {
    std::vector<std::string> datagrams;
    std::size_t i = 0;
    while (i < lines.size()) {
        // The first line is taken without a size check, so an oversized line still moves the loop
        // forward.
        std::string datagram = lines[i++];
        // The 1 is the line feed: with a limit of 10, lines of 4 and 5 bytes share a datagram of
        // exactly 10.
        while (i < lines.size() && datagram.size() + 1 + lines[i].size() <= max_bytes) {
            datagram += '\n';
            datagram += lines[i++];
        }
        datagrams.push_back(std::move(datagram));
    }
    return datagrams;
}

}  // namespace kestrune::common::metrics::statsd
