#include "common/orbel/proto/codec.hpp"

#include <climits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/wire_format_lite.h>

#include "common/logging/log.hpp"

namespace kestrune::common::proto {

namespace {

constexpr std::string_view kLogTarget = "kestrune_lib::common::proto";
constexpr std::string_view kPackagePrefix = "orbel.setup.";

// While this thread decodes, libprotobuf's complaints are collected here instead of
// being logged as errors: they describe the peer's bytes and join the decode error.
thread_local std::string* t_decoder_messages = nullptr;

void route_protobuf_log(google::protobuf::LogLevel level, const char* file, int line, const std::string& message) {
    using google::protobuf::LogLevel;
    if (t_decoder_messages != nullptr) {
        if (!t_decoder_messages->empty()) t_decoder_messages->push_back('\n');
        t_decoder_messages->append(message);
        KLOG_DEBUG("libprotobuf: {}", message);
        return;
    }
    switch (level) {
        case LogLevel::LOGLEVEL_INFO: KLOG_INFO("libprotobuf {}:{}: {}", file, line, message); break;
        case LogLevel::LOGLEVEL_WARNING: KLOG_WARN("libprotobuf {}:{}: {}", file, line, message); break;
        default: KLOG_ERROR("libprotobuf {}:{}: {}", file, line, message); break;
    }
}

std::string_view short_name(std::string_view full_name) {
    if (full_name.starts_with(kPackagePrefix)) full_name.remove_prefix(kPackagePrefix.size());
    return full_name;
}

// The field that libprotobuf's UTF-8 complaint names ("String field 'pkg.Msg.field'
// contains invalid UTF-8 data ..."), as "Msg.field".
std::optional<std::string> invalid_utf8_field(std::string_view messages) {
    if (messages.find("invalid UTF-8") == std::string_view::npos) return std::nullopt;
    const auto open = messages.find('\'');
    if (open == std::string_view::npos) return std::string("unknown field");
    const auto close = messages.find('\'', open + 1);
    if (close == std::string_view::npos) return std::string("unknown field");
    return std::string(short_name(messages.substr(open + 1, close - open - 1)));
}

// Walks a decoded tree, noting whether any message kept unknown fields and failing
// on the first unknown field whose number the message declares.
class UnknownFieldCheck {
public:
    template <class Message>
    void check(const Message& message) {
        const google::protobuf::UnknownFieldSet& unknown = message.GetReflection()->GetUnknownFields(message);
        if (unknown.empty()) return;
        any_unknown_ = true;
        if (mismatch_) return;
        const google::protobuf::Descriptor* descriptor = Message::descriptor();
        for (int i = 0; i < unknown.field_count(); ++i) {
            if (const auto* field = descriptor->FindFieldByNumber(unknown.field(i).number())) {
                mismatch_ = std::string(short_name(descriptor->full_name())) + "." + field->name() +
                            ": wire type mismatch";
                return;
            }
        }
    }

    void walk(const setup::ProtocolVersionNumber& m) { check(m); }
    void walk(const setup::SoftwareInfo& m) {
        check(m);
        if (m.has_version()) check(m.version());
    }
    void walk(const setup::ConnectionRequest& m) {
        check(m);
        if (m.has_client_info()) walk(m.client_info());
        if (m.has_max_protocol_version()) walk(m.max_protocol_version());
    }
    void walk(const setup::ChannelConnectionRequest& m) {
        check(m);
        if (m.has_max_protocol_version()) walk(m.max_protocol_version());
    }
    void walk(const setup::ConnectionConfirm& m) {
        check(m);
        if (m.has_server_info()) walk(m.server_info());
        if (m.has_protocol_version()) walk(m.protocol_version());
    }
    void walk(const setup::ChannelConnectionConfirm& m) {
        check(m);
        if (m.has_protocol_version()) walk(m.protocol_version());
    }
    void walk(const setup::ConnectionAbort& m) { check(m); }
    void walk(const setup::ClientMessage& m) {
        check(m);
        if (m.has_connection_request()) walk(m.connection_request());
        if (m.has_channel_connection_request()) walk(m.channel_connection_request());
    }
    void walk(const setup::ServerMessage& m) {
        check(m);
        if (m.has_connection_confirm()) walk(m.connection_confirm());
        if (m.has_channel_connection_confirm()) walk(m.channel_connection_confirm());
        if (m.has_connection_abort()) walk(m.connection_abort());
    }

    [[nodiscard]] bool any_unknown() const { return any_unknown_; }
    [[nodiscard]] const std::optional<std::string>& mismatch() const { return mismatch_; }

private:
    bool any_unknown_ = false;
    std::optional<std::string> mismatch_;
};

// libprotobuf reserves a string's declared length (up to 50 MB) before it reads the string,
// bounded only by the end of the enclosing message, and a nested message's own declared length
// is not checked against the bytes that follow it. So a few bytes that claim a long submessage
// holding a long string made every decode allocate 50 MB. Every length-delimited field must
// fit in what encloses it, in the message and in each submessage the parser would descend
// into; anything else malformed is left to the parser. The parser fails such a message anyway.
bool lengths_fit(const google::protobuf::Descriptor* type, std::span<const std::uint8_t> bytes, int depth) {
    using google::protobuf::internal::WireFormatLite;
    // The parser's own recursion limit: below it the parser refuses the message anyway.
    if (depth > 100) return false;
    google::protobuf::io::CodedInputStream in(bytes.data(), static_cast<int>(bytes.size()));
    while (const std::uint32_t tag = in.ReadTag()) {
        if (WireFormatLite::GetTagWireType(tag) != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
            if (!WireFormatLite::SkipField(&in, tag)) return true;
            continue;
        }
        std::uint32_t length = 0;
        if (!in.ReadVarint32(&length)) return true;
        if (length > static_cast<std::uint32_t>(in.BytesUntilLimit())) return false;
        const auto* field = type->FindFieldByNumber(WireFormatLite::GetTagFieldNumber(tag));
        if (field != nullptr && field->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE &&
            !lengths_fit(field->message_type(), bytes.subspan(static_cast<std::size_t>(in.CurrentPosition()), length),
                         depth + 1)) {
            return false;
        }
        if (!in.Skip(static_cast<int>(length))) return true;
    }
    return true;
}

template <class Message>
errors::Result<void> decode_message(std::span<const std::uint8_t> body, Message& into, std::string_view type_name) {
    install_log_handler();
    const auto context = [&](std::string root) {
        return std::unexpected(errors::Error(std::move(root)).context(fmt::format("Failed to decode {}", type_name)));
    };
    if (body.size() > static_cast<std::size_t>(INT_MAX)) return context("message too large");

    if (!lengths_fit(Message::descriptor(), body, 0)) {
        into.Clear();
        return context("invalid protobuf encoding (truncated, malformed or nested too deep)");
    }
    std::string decoder_messages;
    t_decoder_messages = &decoder_messages;
    const bool parsed = into.ParseFromArray(body.data(), static_cast<int>(body.size()));
    t_decoder_messages = nullptr;

    if (!parsed) {
        into.Clear();
        if (auto field = invalid_utf8_field(decoder_messages)) return context(*field + ": invalid UTF-8");
        return context("invalid protobuf encoding (truncated, malformed or nested too deep)");
    }
    UnknownFieldCheck check;
    check.walk(into);
    if (check.mismatch()) {
        into.Clear();
        return context(*check.mismatch());
    }
    if (check.any_unknown()) into.DiscardUnknownFields();
    return {};
}

}  // namespace

void install_log_handler() {
    static std::once_flag once;
    std::call_once(once, [] { google::protobuf::SetLogHandler(&route_protobuf_log); });
}

errors::Result<void> decode_into(std::span<const std::uint8_t> body, setup::ClientMessage& into) {
    return decode_message(body, into, "ClientMessage");
}

errors::Result<void> decode_into(std::span<const std::uint8_t> body, setup::ServerMessage& into) {
    return decode_message(body, into, "ServerMessage");
}

}  // namespace kestrune::common::proto
