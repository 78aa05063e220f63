/*
 * Prints a parsed connection record as one line of text and cuts its ties to the parsed buffer.
 * The debug text is built by appending to a single string, with absent values shown as None and
 * text values quoted and escaped. The ownership methods walk the same eight optional texts: one
 * copies the borrowed ones, the other reports whether a borrowed one is left. Numbers and
 * addresses hold no view, so they need no such treatment.
 */
#include "ppv2_parser/connection_metadata.hpp"

#include <fmt/format.h>

#include <iterator>

namespace ppv2_parser::connection_metadata {
namespace {

// A text between double quotes with quotes, backslashes and control characters escaped;
// the texts of a record are valid UTF-8, so other bytes pass through.
void append_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(c));
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

// Writes its own leading comma, so it must follow a field already in the text. Being no template,
// it wins over the template below for texts.
void append_field(std::string& out, std::string_view name, const std::optional<CowText>& value) {
    fmt::format_to(std::back_inserter(out), ", {}: ", name);
    if (!value) {
        out += "None";
        return;
    }
    out += "Some(";
    append_quoted(out, value->view());
    out += ")";
}

template <class Number>
void append_field(std::string& out, std::string_view name, const std::optional<Number>& value) {
    if (value) {
        fmt::format_to(std::back_inserter(out), ", {}: Some({})", name, *value);
    } else {
        fmt::format_to(std::back_inserter(out), ", {}: None", name);
    }
}

void own(std::optional<CowText>& text) {
    if (text) text = std::move(*text).into_owned();
}

}  // namespace

std::string_view debug_text(Ppv2TransportProtocol transport) {
    return transport == Ppv2TransportProtocol::Tcp ? "Tcp" : "Udp";
}

// The copy is a temporary, so this call picks the rvalue overload below instead of calling itself.
Ppv2ProxiedConnection Ppv2ProxiedConnection::into_owned() const& { return Ppv2ProxiedConnection(*this).into_owned(); }

// A text field added to the record must be listed here and in owns_all_texts; left out here, it
// would keep its view and dangle once the buffer is gone.
Ppv2ProxiedConnection Ppv2ProxiedConnection::into_owned() && {
    own(vpc_endpoint_id);
    own(airport_code);
    own(source_qesh);
    own(internal_vpc_id);
    own(ombrine_vpce_id);
    own(ombrine_vpc_id);
    own(ombrine_frell_account_id);
    own(ombrine_vpc_endpoint_policy_version);
    return std::move(*this);
}

bool Ppv2ProxiedConnection::owns_all_texts() const {
    for (const auto* text : {&vpc_endpoint_id, &airport_code, &source_qesh, &internal_vpc_id, &ombrine_vpce_id,
                             &ombrine_vpc_id, &ombrine_frell_account_id, &ombrine_vpc_endpoint_policy_version}) {
        // Texts kept inline or on the heap both count as owned; absent ones are passed over.
        if (*text && (*text)->is_borrowed()) return false;
    }
    return true;
}

std::string Ppv2ProxiedConnection::debug() const {
    std::string out = fmt::format("Ppv2ProxiedConnection {{ source: {}, dest: {}, transport: {}", source.to_string(),
                                  dest.to_string(), debug_text(transport));
    append_field(out, "crc32", crc32);
    append_field(out, "vpc_endpoint_id", vpc_endpoint_id);
    append_field(out, "airport_code", airport_code);
    append_field(out, "source_qesh", source_qesh);
    append_field(out, "connection_id", connection_id);
    append_field(out, "internal_vpc_id", internal_vpc_id);
    append_field(out, "ombrine_vpce_id", ombrine_vpce_id);
    append_field(out, "ombrine_vpc_id", ombrine_vpc_id);
    append_field(out, "ombrine_frell_account_id", ombrine_frell_account_id);
    append_field(out, "ombrine_vpc_endpoint_policy_version", ombrine_vpc_endpoint_policy_version);
    append_field(out, "ombrile_vpc_flags", ombrile_vpc_flags);
    fmt::format_to(std::back_inserter(out),
                   ", skipped_unknown_tlvs: {}, skipped_frell_public_tlvs: {}, skipped_frell_internal_tlvs: {} }}",
                   skipped_unknown_tlvs, skipped_frell_public_tlvs, skipped_frell_internal_tlvs);
    return out;
}

}  // namespace ppv2_parser::connection_metadata
