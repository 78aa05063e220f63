/*
 * Turns a client's first frame into a record whose message has its variant set, then reads and
 * edits that message in place. Both factories establish the variant before from_checked runs, so
 * the accessors can choose between the two setup messages by kind() alone. Setters write to
 * message_ and leave the requested id as it was. into_message() moves the edited message out, so
 * it belongs last in the sequence of calls.
 */
#include "common/orbel/orbel_proto/connection_request.hpp"

#include "common/logging/log.hpp"
#include "common/orbel/orbel_proto/frame_decode.hpp"

namespace kestrune::common::orbel_proto {

namespace {

using proto::setup::ClientMessage;

// Must not return: kind() relies on this to end without a value after its switch.
[[noreturn]] void variant_missing() { KLOG_FATAL("ConnectionRequest without a message variant: broken invariant"); }

}  // namespace

// decode_frame already refuses a missing variant, so the result can go straight to from_checked.
errors::Result<ConnectionRequest> ConnectionRequest::try_from(message::OrbelMessage frame) {
    ClientMessage message;
    KESTRUNE_TRY(detail::decode_frame(std::move(frame), message, "ConnectionRequest"));
    return from_checked(std::move(message));
}

errors::Result<ConnectionRequest> ConnectionRequest::from_message(ClientMessage message) {
    // Without this test from_checked would read an unset message as a channel request with an
    // empty id, and the failure would surface later as a fatal error in kind().
    if (message.msg_case() == ClientMessage::MSG_NOT_SET) return errors::fail(std::string(detail::kUnknownVariant));
    return from_checked(std::move(message));
}

// Precondition: a variant is set. Whatever is not a main request is taken for a channel request.
ConnectionRequest ConnectionRequest::from_checked(ClientMessage message) {
    // Copied out before the message is moved, and from then on independent of it.
    std::string requested = message.has_connection_request() ? message.connection_request().session_id()
                                                             : message.channel_connection_request().session_id();
    return ConnectionRequest(std::move(requested), std::move(message));
}

// Copies both members rather than going through from_checked, which would take a session id
// replaced by set_session_id for the one the client requested.
ConnectionRequest ConnectionRequest::clone() const { return ConnectionRequest(requested_session_id_, message_); }

ConnectionRequestKind ConnectionRequest::kind() const {
    switch (message_.msg_case()) {
        case ClientMessage::kConnectionRequest: return ConnectionRequestKind::Main;
        case ClientMessage::kChannelConnectionRequest: return ConnectionRequestKind::Channel;
        case ClientMessage::MSG_NOT_SET: break;
    }
    variant_missing();
}

const proto::setup::ConnectionRequest* ConnectionRequest::main() const {
    return message_.has_connection_request() ? &message_.connection_request() : nullptr;
}

const proto::setup::ChannelConnectionRequest* ConnectionRequest::channel() const {
    return message_.has_channel_connection_request() ? &message_.channel_connection_request() : nullptr;
}

// The reference points into message_, so it must not be kept across set_session_id or
// into_message().
const std::string& ConnectionRequest::session_id() const {
    return kind() == ConnectionRequestKind::Main ? message_.connection_request().session_id()
                                                 : message_.channel_connection_request().session_id();
}

// If the client asked for "a" and this sets "b", session_id() gives "b" while
// requested_session_id() still gives "a".
void ConnectionRequest::set_session_id(std::string session_id) {
    if (kind() == ConnectionRequestKind::Main) {
        message_.mutable_connection_request()->set_session_id(std::move(session_id));
    } else {
        message_.mutable_channel_connection_request()->set_session_id(std::move(session_id));
    }
}

const std::string& ConnectionRequest::extension_data() const {
    return kind() == ConnectionRequestKind::Main ? message_.connection_request().extension_data()
                                                 : message_.channel_connection_request().extension_data();
}

void ConnectionRequest::set_extension_data(std::string extension_data) {
    // The kind must be tested first: the two requests share a oneof, and calling mutable_ on the
    // other member would clear the one that is set.
    if (kind() == ConnectionRequestKind::Main) {
        message_.mutable_connection_request()->set_extension_data(std::move(extension_data));
    } else {
        message_.mutable_channel_connection_request()->set_extension_data(std::move(extension_data));
    }
}

std::optional<std::uint64_t> ConnectionRequest::intermediate_counter() const {
    if (kind() != ConnectionRequestKind::Main) return std::nullopt;
    return message_.connection_request().intermediate_counter();
}

void ConnectionRequest::increment_intermediate_counter() {
    if (kind() != ConnectionRequestKind::Main) return;
    auto* request = message_.mutable_connection_request();
    request->set_intermediate_counter(request->intermediate_counter() + 1);  // unsigned: wraps
}

std::optional<IntermediateTransportFeatures> ConnectionRequest::intermediate_features() const {
    if (kind() != ConnectionRequestKind::Main) return std::nullopt;
    const auto& list = message_.connection_request().intermediate_features();
    // The set is a sorted copy: a list of 2, 1, 2 reads as {1, 2} while the message keeps its list
    // as sent. Changes to the set reach the message through override_intermediate_features.
    return IntermediateTransportFeatures(
        std::span<const std::uint32_t>(list.data(), static_cast<std::size_t>(list.size())));
}

void ConnectionRequest::override_intermediate_features(IntermediateTransportFeatures features) {
    if (kind() != ConnectionRequestKind::Main) return;
    auto* list = message_.mutable_connection_request()->mutable_intermediate_features();
    // Add appends, so the old codes have to go first.
    list->Clear();
    list->Add(features.codes().begin(), features.codes().end());
}

std::string ConnectionRequest::build_channel_name_with_namespace() const {
    if (kind() == ConnectionRequestKind::Main) return "mainchannel";
    const auto& channel = message_.channel_connection_request();
    // Tested before joining, since an empty namespace would otherwise give "::name".
    if (channel.channel_namespace().empty()) return channel.channel_name();
    return channel.channel_namespace() + "::" + channel.channel_name();
}

}  // namespace kestrune::common::orbel_proto
