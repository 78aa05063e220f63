/*
 * Reads the session ids out of a listing reply and builds the JSON body that confirms one id. Both
 * accepted reply shapes, an object and a one-element array, lead to the same id reader, so they
 * share its type checks and error texts. The functions keep no state between calls.
 */
#include "common/disconnection_reply/disconnection_reply.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json/strict_json.hpp"

namespace kestrune::common::close_connection::api {

namespace {

using errors::Result;

// The first element that is not a string fails the whole list; no partial set is returned. An
// empty array gives an empty set.
errors::Result<std::set<std::string>> read_ids(const nlohmann::json& ids) {
    if (!ids.is_array())
        return errors::fail(fmt::format("SessionIds: expected an array, found {}", json::type_name(ids)));
    std::set<std::string> out;
    for (const auto& id : ids) {
        if (!id.is_string()) {
            return errors::fail(fmt::format("SessionIds: expected a string, found {}", json::type_name(id)));
        }
        out.insert(id.get<std::string>());
    }
    return out;
}

}  // namespace

Result<ListSessionIdsResponse> parse_list_reply(std::string_view body) {
    auto parsed = json::parse_strict(body);
    KESTRUNE_TRY(parsed);
    // Refers into parsed, which must outlive it and the iterator found below.
    const nlohmann::json& value = *parsed;
    if (value.is_object()) {
        const auto ids = value.find("SessionIds");
        if (ids == value.end()) return errors::fail("missing field `SessionIds`");
        std::set<std::string> session_ids;
        KESTRUNE_TRY_ASSIGN(session_ids, read_ids(*ids));
        return ListSessionIdsResponse{std::move(session_ids)};
    }
    if (value.is_array()) {
        // [["a","b"]] has size 1 and passes. ["a"] passes here too, but read_ids then refuses it
        // because its element is not an array.
        if (value.size() != 1)
            return errors::fail(fmt::format("expected an array of one element, found {}", value.size()));
        std::set<std::string> session_ids;
        KESTRUNE_TRY_ASSIGN(session_ids, read_ids(value.front()));
        return ListSessionIdsResponse{std::move(session_ids)};
    }
    return errors::fail(fmt::format("expected an object or an array, found {}", json::type_name(value)));
}

std::string confirmation_body(std::string_view session_id) {
    nlohmann::json body = nlohmann::json::object();
    body["SessionIds"] = nlohmann::json::array({std::string(session_id)});
    // Ids come from outside: bytes that are not UTF-8 are replaced rather than refused.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kestrune::common::close_connection::api
