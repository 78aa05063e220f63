#pragma once

// The close-connection bus: named broadcast channels through which the close-connection
// service reaches the connections of a session. For now the handles carry nothing; the
// channels come with the close-connection subsystem.

#include <memory>

namespace kestrune::common::bus {

class NamedBus {};

// The service side: the standing subscription to "connection_closed" and the bus.
struct CloseConnectionSender {
    std::shared_ptr<NamedBus> bus;
};

struct CloseConnectionBus {
    CloseConnectionSender sender;
    std::shared_ptr<NamedBus> connections;  // the connections' side of the same bus
};

class CloseConnectionBusBuilder {
public:
    static CloseConnectionBus build() {
        auto bus = std::make_shared<NamedBus>();
        return {CloseConnectionSender{bus}, bus};
    }
};

}  // namespace kestrune::common::bus
