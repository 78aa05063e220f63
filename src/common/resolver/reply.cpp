/*
 * Turns a resolver's JSON reply into a typed record and the record into a route. The text is
 * parsed strictly, Members finds each field by index in the object or array form, and the read_
 * functions check types, with the first error ending the whole read. The from_reply functions then
 * consume the record, merging the primary and secondary hosts into one list. The debug functions
 * print records and routes through the debug_value overloads.
 */
#include "common/resolver/reply.hpp"

#include <array>
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/config/reader/reader.hpp"
#include "common/json/strict_json.hpp"
#include "common/logging/log.hpp"
#include "common/text_utils/ip_text.hpp"

namespace kestrune::common::resolver {
namespace {

using Json = nlohmann::json;
using errors::Error;
using errors::Result;

// ---- error texts ------------------------------------------------------------------------

// How a refused value shows in "invalid type: {found}, expected ...".
std::string found_text(const Json& value) {
    // The parser stores a non-negative integer as unsigned and a negative one as signed, so both
    // cases are needed to print the number correctly. Objects fall to the default and show as
    // "map".
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", config::reader::float_text(value.get<double>()));
        case Json::value_t::string: return "string " + errors::debug_quote(value.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        default: return "map";
    }
}

// Returns the bare unexpected value, so a reader of any result type can return it directly.
std::unexpected<Error> invalid_type(const Json& value, std::string_view expected) {
    return errors::fail(fmt::format("invalid type: {}, expected {}", found_text(value), expected));
}

// ---- records --------------------------------------------------------------------------

// The members of one record, by declaration index, from either of its two JSON forms.
// A member that the object form lacks is nullptr; the array form has them all.
template <std::size_t N>
class Members {
public:
    // Stores pointers into `value` and a reference to `keys`, so both must outlive the returned
    // object. Keys of an object that are not in `keys` are ignored, and missing ones are left for
    // required() to report.
    static Result<Members> open(const Json& value, std::string_view record,
                                const std::array<std::string_view, N>& keys) {
        Members members(keys);
        if (value.is_object()) {
            for (std::size_t i = 0; i < N; ++i) {
                const auto it = value.find(keys[i]);
                if (it != value.end()) members.values_[i] = &*it;
            }
        } else if (value.is_array()) {
            // The array form has no names, so its length must match exactly. Four elements for a
            // five-member record fail with "invalid length 4, expected ... with 5 elements"; an
            // optional member must be written as null to hold its place.
            if (value.size() != N) {
                return errors::fail(fmt::format("invalid length {}, expected {} with {} element{}", value.size(),
                                                record, N, N == 1 ? "" : "s"));
            }
            for (std::size_t i = 0; i < N; ++i) members.values_[i] = &value[i];
        } else {
            return invalid_type(value, record);
        }
        return members;
    }

    // The member, or "missing field `Key`".
    [[nodiscard]] Result<const Json*> required(std::size_t i) const {
        // A null member counts as present here. It is the reader called next that refuses it, so
        // the error is "invalid type: null" and not a missing field.
        if (values_[i] == nullptr) return errors::fail(fmt::format("missing field `{}`", keys_[i]));
        return values_[i];
    }
    // The member, or nullptr when it is absent or null.
    [[nodiscard]] const Json* optional(std::size_t i) const {
        return values_[i] == nullptr || values_[i]->is_null() ? nullptr : values_[i];
    }

private:
    explicit Members(const std::array<std::string_view, N>& keys) : keys_(keys) {}
    // A reference, not a copy: pass arrays with static storage, as the key tables in this
    // namespace are.
    const std::array<std::string_view, N>& keys_;
    // The braces set every pointer to nullptr, which is what marks a member as absent.
    std::array<const Json*, N> values_{};
};

// ---- values ---------------------------------------------------------------------------

Result<std::string> read_string(const Json& value) {
    if (!value.is_string()) return invalid_type(value, "a string");
    return value.get<std::string>();
}

Result<std::uint16_t> read_port(const Json& value) {
    // Only integer tokens: 8443.0 and "8443" are refused like any other type.
    if (value.is_number_unsigned()) {
        // Read at full width before the range check, so a large number cannot wrap into a valid
        // port. 70000 fails the check and falls through to the "invalid value" error below.
        const auto n = value.get<std::uint64_t>();
        if (n <= std::numeric_limits<std::uint16_t>::max()) return static_cast<std::uint16_t>(n);
    } else if (!value.is_number_integer()) {
        return invalid_type(value, "u16");
    }
    // Reached by integers that do not fit: those above 65535 and negative ones. The type is right
    // and the value is not, hence the different wording. Port 0 is accepted.
    return errors::fail(fmt::format("invalid value: {}, expected u16", found_text(value)));
}

Result<bool> read_bool(const Json& value) {
    if (!value.is_boolean()) return invalid_type(value, "a boolean");
    return value.get<bool>();
}

Result<std::vector<std::string>> read_strings(const Json& value) {
    // The sequence is all or nothing: one element that is not a string fails the whole list. An
    // empty array is valid and gives an empty list, which is distinct from an absent one.
    if (!value.is_array()) return invalid_type(value, "a sequence");
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& item : value) {
        KESTRUNE_TRY_ASSIGN(out.emplace_back(), read_string(item));
    }
    return out;
}

// Reads an optional member with `read`: absent and null are none.
template <class Read>
auto read_optional(const Json* value, Read read) -> Result<std::optional<typename decltype(read(*value))::value_type>> {
    // Members::optional() has already turned null into nullptr, so `read` only meets real values.
    // A value of the wrong type is therefore an error and is not treated as none.
    if (value == nullptr) return std::nullopt;
    auto result = read(*value);
    KESTRUNE_TRY(result);
    return std::move(*result);
}

// The order matters: read_tag addresses the members by index, and the array form is matched by
// position.
constexpr std::array<std::string_view, 2> kTagKeys{"Key", "Value"};

// Accepts {"Key":"a","Value":"b"} and ["a","b"] alike. Both members must be strings, and an error
// in one tag fails the list it belongs to.
Result<LogTag> read_tag(const Json& value) {
    auto members = Members<2>::open(value, "struct LogTag", kTagKeys);
    KESTRUNE_TRY(members);
    LogTag tag;
    const Json* member = nullptr;
    KESTRUNE_TRY_ASSIGN(member, members->required(0));
    KESTRUNE_TRY_ASSIGN(tag.key, read_string(*member));
    KESTRUNE_TRY_ASSIGN(member, members->required(1));
    KESTRUNE_TRY_ASSIGN(tag.value, read_string(*member));
    return tag;
}

// ---- debug forms ----------------------------------------------------------------------

std::string debug_strings(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += ", ";
        out += errors::debug_quote(items[i]);
    }
    return out + "]";
}

std::string debug_value(const std::string& value) { return errors::debug_quote(value); }
std::string debug_value(const std::vector<std::string>& value) { return debug_strings(value); }
std::string debug_value(const LogTags& value) { return debug_log_tags(value); }
std::string debug_value(const features::GatewayFeatures& value) { return value.debug(); }
std::string debug_value(const features::ProtocolFeatures& value) { return value.debug(); }
std::string debug_value(const boost::asio::ip::tcp::endpoint& value) {
    return text_utils::format_socket_address(value);
}
// A string literal would choose this overload, because a pointer converts to bool more readily
// than to std::string. Pass typed values only.
std::string debug_value(bool value) { return value ? "true" : "false"; }

// The inner call is resolved by the type held. For standard types only overloads declared above
// this template are found, since argument-dependent lookup searches just their own namespace, so
// add new ones before it. A present value prints as Some("a"), an absent one as None.
template <class T>
std::string debug_value(const std::optional<T>& value) {
    return value ? "Some(" + debug_value(*value) + ")" : std::string("None");
}

// The primary host is always first and the secondaries keep their order: "a" with ["b", "c"] gives
// a, b, c. The list is never empty, and duplicates are kept.
std::vector<std::string> join_hosts(std::string primary, std::optional<std::vector<std::string>> secondary) {
    std::vector<std::string> hosts;
    hosts.reserve(1 + (secondary ? secondary->size() : 0));
    hosts.push_back(std::move(primary));
    if (secondary) {
        for (auto& host : *secondary) hosts.push_back(std::move(host));
    }
    return hosts;
}

// The parsed tree lives only for this call, so from_json must copy out everything the record
// keeps.
template <class Record>
Result<Record> bind_text(std::string_view text) {
    const auto value = json::parse_strict(text);
    KESTRUNE_TRY(value);
    return Record::from_json(*value);
}

}  // namespace

// ---- TransportProtocol ----------------------------------------------------------------

std::string_view to_text(TransportProtocol transport) noexcept {
    // These are the names that transport_protocol_from_json accepts; debug_text gives the
    // differently cased ones for debug output, which it would refuse.
    return transport == TransportProtocol::Quic ? "QUIC" : "HTTP";
}

std::string_view debug_text(TransportProtocol transport) noexcept {
    return transport == TransportProtocol::Quic ? "Quic" : "Http";
}

// Accepts a plain string such as "QUIC" or the object form {"QUIC":null}.
Result<TransportProtocol> transport_protocol_from_json(const Json& value) {
    const auto from_name = [](std::string_view name) -> Result<TransportProtocol> {
        // The comparison is exact, so "http" is an unknown variant.
        if (name == "HTTP") return TransportProtocol::Http;
        if (name == "QUIC") return TransportProtocol::Quic;
        return errors::fail(fmt::format("unknown variant `{}`, expected `HTTP` or `QUIC`", name));
    };
    if (value.is_string()) return from_name(value.get_ref<const std::string&>());
    if (value.is_object()) {
        // The object form: the variant's name as the only key, valued null.
        if (value.size() != 1) return errors::fail("invalid value: map, expected map with a single key");
        const auto member = value.begin();
        const Json& content = member.value();
        // The name is checked before the content, so an object with both a wrong name and a value
        // other than null reports the name.
        auto transport = from_name(member.key());
        KESTRUNE_TRY(transport);
        if (!content.is_null()) return invalid_type(content, "unit variant");
        return *transport;
    }
    return invalid_type(value, "enum TransportProtocol");
}

// Public entry points to the same formatting; the optional overload adds Some(...) or None around
// the list.
std::string debug_hosts(const std::vector<std::string>& hosts) { return debug_strings(hosts); }
std::string debug_hosts(const std::optional<std::vector<std::string>>& hosts) { return debug_value(hosts); }

// ---- LogTags --------------------------------------------------------------------------

std::string debug_log_tags(const LogTags& tags) {
    std::string out = "LogTags([";
    for (std::size_t i = 0; i < tags.tags().size(); ++i) {
        const auto& tag = tags.tags()[i];
        if (i != 0) out += ", ";
        // Doubled braces are fmt's escape for literal ones, so a tag prints as LogTag { key: "a",
        // value: "b" }.
        out += fmt::format("LogTag {{ key: {}, value: {} }}", errors::debug_quote(tag.key),
                           errors::debug_quote(tag.value));
    }
    return out + "])";
}

// Any bad tag refuses the whole list, with the error that read_tag gave.
Result<LogTags> log_tags_from_json(const Json& value) {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    std::vector<LogTag> tags;
    tags.reserve(value.size());
    for (const auto& item : value) {
        KESTRUNE_TRY_ASSIGN(tags.emplace_back(), read_tag(item));
    }
    return LogTags(std::move(tags));
}

// ---- ResolverServiceResponse ----------------------------------------------------------

namespace {
// The positions are the indexes used by ResolverServiceResponse::from_json and also the layout of
// the array form. Inserting or moving a key shifts both, so the indexes, the size 12 and this
// table must change together.
constexpr std::array<std::string_view, 12> kReplyKeys{"SessionId",
                                                      "TransportProtocol",
                                                      "OrbelServerEndpoint",
                                                      "SecondaryOrbelEndpoints",
                                                      "Port",
                                                      "WebUrlPath",
                                                      "ExtensionData",
                                                      "LogTags",
                                                      "GatewayFeatures",
                                                      "ProtocolFeatures",
                                                      "FirstTimeSessionResolved",
                                                      "HealthCheckAddress"};
// Same rule as for the table above, with its own order: the port is index 2 here and index 4
// there, so indexes cannot be shared between the two records.
constexpr std::array<std::string_view, 5> kConduitKeys{"Endpoint", "SecondaryEndpoints", "Port", "LogTags", "Path"};
}  // namespace

// Indexes 0, 1, 2 and 4 are required, the rest may be absent or null. Members are read in table
// order, so when several are bad the error names the first of them in that order, whatever their
// order in the JSON text.
Result<ResolverServiceResponse> ResolverServiceResponse::from_json(const Json& value) {
    auto opened = Members<12>::open(value, "struct ResolverServiceResponse", kReplyKeys);
    KESTRUNE_TRY(opened);
    // Holds pointers into `value`, which the caller keeps alive for the whole read.
    const auto& m = *opened;
    ResolverServiceResponse r;
    const Json* member = nullptr;
    KESTRUNE_TRY_ASSIGN(member, m.required(0));
    KESTRUNE_TRY_ASSIGN(r.session_id, read_string(*member));
    KESTRUNE_TRY_ASSIGN(member, m.required(1));
    KESTRUNE_TRY_ASSIGN(r.transport_protocol, transport_protocol_from_json(*member));
    KESTRUNE_TRY_ASSIGN(member, m.required(2));
    KESTRUNE_TRY_ASSIGN(r.orbel_server_endpoint, read_string(*member));
    KESTRUNE_TRY_ASSIGN(r.secondary_orbel_endpoints, read_optional(m.optional(3), read_strings));
    KESTRUNE_TRY_ASSIGN(member, m.required(4));
    KESTRUNE_TRY_ASSIGN(r.port, read_port(*member));
    KESTRUNE_TRY_ASSIGN(r.web_url_path, read_optional(m.optional(5), read_string));
    KESTRUNE_TRY_ASSIGN(r.extension_data, read_optional(m.optional(6), read_string));
    KESTRUNE_TRY_ASSIGN(r.log_tags, read_optional(m.optional(7), log_tags_from_json));
    KESTRUNE_TRY_ASSIGN(r.gateway_features, read_optional(m.optional(8), features::GatewayFeatures::from_json));
    KESTRUNE_TRY_ASSIGN(r.protocol_features, read_optional(m.optional(9), features::ProtocolFeatures::from_json));
    KESTRUNE_TRY_ASSIGN(r.first_time_session_resolved, read_optional(m.optional(10), read_bool));
    KESTRUNE_TRY_ASSIGN(r.health_check_address, read_optional(m.optional(11), read_string));
    return r;
}

Result<ResolverServiceResponse> ResolverServiceResponse::from_json_text(std::string_view text) {
    return bind_text<ResolverServiceResponse>(text);
}

std::string ResolverServiceResponse::debug() const {
    // Optional fields print as Some(...) or None, so an absent field can be told from an empty
    // one. The port is a plain number and needs no debug_value.
    return fmt::format(
        "ResolverServiceResponse {{ session_id: {}, transport_protocol: {}, orbel_server_endpoint: {}, "
        "secondary_orbel_endpoints: {}, port: {}, web_url_path: {}, extension_data: {}, log_tags: {}, "
        "gateway_features: {}, protocol_features: {}, first_time_session_resolved: {}, health_check_address: {} }}",
        debug_value(session_id), debug_text(transport_protocol), debug_value(orbel_server_endpoint),
        debug_value(secondary_orbel_endpoints), port, debug_value(web_url_path), debug_value(extension_data),
        debug_value(log_tags), debug_value(gateway_features), debug_value(protocol_features),
        debug_value(first_time_session_resolved), debug_value(health_check_address));
}

// ---- ControlConduitResolverServiceResponse --------------------------------------------

Result<ControlConduitResolverServiceResponse> ControlConduitResolverServiceResponse::from_json(const Json& value) {
    // Endpoint and Port are required; the other three may be absent or null. An array reply needs
    // all five places filled, for example ["h", null, 443, null, null].
    auto opened = Members<5>::open(value, "struct ControlConduitResolverServiceResponse", kConduitKeys);
    KESTRUNE_TRY(opened);
    const auto& m = *opened;
    ControlConduitResolverServiceResponse r;
    const Json* member = nullptr;
    KESTRUNE_TRY_ASSIGN(member, m.required(0));
    KESTRUNE_TRY_ASSIGN(r.endpoint, read_string(*member));
    KESTRUNE_TRY_ASSIGN(r.secondary_endpoints, read_optional(m.optional(1), read_strings));
    KESTRUNE_TRY_ASSIGN(member, m.required(2));
    KESTRUNE_TRY_ASSIGN(r.port, read_port(*member));
    KESTRUNE_TRY_ASSIGN(r.log_tags, read_optional(m.optional(3), log_tags_from_json));
    KESTRUNE_TRY_ASSIGN(r.path, read_optional(m.optional(4), read_string));
    return r;
}

Result<ControlConduitResolverServiceResponse> ControlConduitResolverServiceResponse::from_json_text(
    std::string_view text) {
    return bind_text<ControlConduitResolverServiceResponse>(text);
}

std::string ControlConduitResolverServiceResponse::debug() const {
    return fmt::format(
        "ControlConduitResolverServiceResponse {{ endpoint: {}, secondary_endpoints: {}, port: {}, log_tags: {}, "
        "path: {} }}",
        debug_value(endpoint), debug_value(secondary_endpoints), port, debug_value(log_tags), debug_value(path));
}

// ---- routes ---------------------------------------------------------------------------

Route Route::from_reply(ResolverServiceResponse reply, const logging::Span& span) {
    // Cannot fail: by now the reply's types have been checked, and the one field still to be
    // parsed is allowed to be wrong. The reply is taken by value and its strings are moved out.
    Route route;
    route.hosts = join_hosts(std::move(reply.orbel_server_endpoint), std::move(reply.secondary_orbel_endpoints));
    route.port = reply.port;
    route.web_url_path = std::move(reply.web_url_path);
    // Makes a present path end with exactly the slash it has or one added: "/ws" becomes "/ws/",
    // "/ws/" stays, and an empty path becomes "/". An absent path stays absent.
    if (route.web_url_path && !route.web_url_path->ends_with('/')) route.web_url_path->push_back('/');
    route.session_id = std::move(reply.session_id);
    route.extension_data = std::move(reply.extension_data);
    route.log_tags = std::move(reply.log_tags);
    route.gateway_features = std::move(reply.gateway_features);
    route.protocol_features = std::move(reply.protocol_features);
    // An absent flag counts as false, so the route no longer tells "not sent" from "sent as
    // false".
    route.first_time_session_resolved = reply.first_time_session_resolved.value_or(false);
    // An address that does not parse is only logged, and the route is still returned with no
    // health check address. Callers see the same route as if the resolver had sent none.
    if (reply.health_check_address) {
        auto address = text_utils::parse_socket_address(*reply.health_check_address);
        if (address) {
            route.health_check_address = *address;
        } else {
            KLOG_WARN(span, "An error occurred while parsing target health check address: {}", address.error());
        }
    }
    return route;
}

// For callers without a span; a warning about the health check address then goes to a
// default-constructed one.
Route Route::from_reply(ResolverServiceResponse reply) { return from_reply(std::move(reply), logging::Span()); }

// Unlike in the reply, the hosts are one list and the first-time flag is a plain bool, so neither
// prints with Some(...).
std::string Route::debug() const {
    return fmt::format(
        "Route {{ hosts: {}, port: {}, web_url_path: {}, session_id: {}, extension_data: {}, log_tags: {}, "
        "gateway_features: {}, protocol_features: {}, first_time_session_resolved: {}, health_check_address: {} }}",
        debug_strings(hosts), port, debug_value(web_url_path), debug_value(session_id), debug_value(extension_data),
        debug_value(log_tags), debug_value(gateway_features), debug_value(protocol_features),
        debug_value(first_time_session_resolved), debug_value(health_check_address));
}

// The path is passed on as received; no slash is added here, unlike for Route's web_url_path.
ControlConduitRoute ControlConduitRoute::from_reply(ControlConduitResolverServiceResponse reply) {
    ControlConduitRoute route;
    route.hosts = join_hosts(std::move(reply.endpoint), std::move(reply.secondary_endpoints));
    route.port = reply.port;
    route.path = std::move(reply.path);
    route.log_tags = std::move(reply.log_tags);
    return route;
}

std::string ControlConduitRoute::debug() const {
    return fmt::format("ControlConduitRoute {{ hosts: {}, port: {}, path: {}, log_tags: {} }}", debug_strings(hosts),
                       port, debug_value(path), debug_value(log_tags));
}

}  // namespace kestrune::common::resolver
