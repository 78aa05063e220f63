#include "common/json/strict_json.hpp"

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kestrune::common::json {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxMessageText = 200;

// Keeps error messages short whatever the input: a huge key or token is cut (on a
// character boundary) and marked with "...".
std::string shorten(std::string_view text) {
    if (text.size() <= kMaxMessageText) return std::string(text);
    std::size_t end = kMaxMessageText;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
    return std::string(text.substr(0, end)) + "...";
}

// Builds the document from nlohmann's SAX events, refusing a repeated key or a nesting
// past the limit. Returning false from an event stops the parser at once.
class StrictBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool value) { return put(Json(value)); }
    bool number_integer(number_integer_t value) { return put(Json(value)); }
    bool number_unsigned(number_unsigned_t value) { return put(Json(value)); }
    bool number_float(number_float_t value, const string_t& /*text*/) { return put(Json(value)); }
    bool string(string_t& value) { return put(Json(std::move(value))); }
    bool binary(binary_t& /*value*/) { return fail("binary values are not JSON"); }

    bool start_object(std::size_t /*size*/) { return open(Json::object()); }
    bool start_array(std::size_t /*size*/) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& key) {
        Json& object = *stack_.back();
        if (object.contains(key)) return fail(fmt::format("duplicate key \"{}\"", shorten(key)));
        pending_ = &object[key];  // a map node: stays put while other keys are added
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const nlohmann::detail::exception& e) {
        if (!error_) error_ = shorten(e.what());
        return false;
    }

    [[nodiscard]] std::optional<std::string> error() const { return error_; }
    [[nodiscard]] Json take() { return std::move(root_); }

private:
    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    // Stores a finished value where it belongs and returns where it was stored.
    Json* place(Json&& value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        *pending_ = std::move(value);
        return pending_;
    }

    bool put(Json&& value) {
        place(std::move(value));
        return true;
    }

    bool open(Json&& container) {
        if (stack_.size() >= kMaxDepth) return fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
        stack_.push_back(place(std::move(container)));
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    Json root_;
    std::vector<Json*> stack_;  // open containers, innermost last
    Json* pending_ = nullptr;   // the member slot the next value of an object fills
    std::optional<std::string> error_;
};

}  // namespace

std::expected<Json, errors::Error> parse_strict(std::string_view text) {
    // nlohmann skips a leading byte order mark; a reply of an outside service has none.
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(errors::Error("Invalid JSON: byte order mark"));
    try {
        StrictBuilder builder;
        const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true, false);
        if (!ok || builder.error()) {
            return std::unexpected(
                errors::Error(fmt::format("Invalid JSON: {}", builder.error().value_or("malformed"))));
        }
        return builder.take();
    } catch (const std::bad_alloc&) {
        return std::unexpected(errors::Error("Invalid JSON: out of memory"));
    } catch (const std::exception& e) {
        return std::unexpected(errors::Error(fmt::format("Invalid JSON: {}", shorten(e.what()))));
    }
}

std::string_view type_name(const Json& value) { return value.type_name(); }

}  // namespace kestrune::common::json
