#include "common/orbel/orbel_proto/connection_abort.hpp"

#include "common/orbel/proto/setup.hpp"

namespace kestrune::common::orbel_proto {

errors::Result<message::OrbelMessage> connection_abort_message(std::int32_t reason) {
    proto::setup::ServerMessage message;
    // The wire carries any 32-bit value; the enum accepts every one of them (open enum).
    message.mutable_connection_abort()->set_reason(static_cast<proto::setup::ConnectionAbort::AbortingReason>(reason));
    return message::OrbelMessage::try_from(message);
}

}  // namespace kestrune::common::orbel_proto
