// The [metrics-reporter-statsd] section: receivers, extra labels and the filtered group.

#include <algorithm>

#include <fmt/format.h>

#include "common/config/validate/helpers.hpp"
#include "common/config/validate/sections.hpp"

namespace kestrune::common::config::raw {

namespace {

using errors::Error;
using errors::Result;

// A label goes into every StatsD line as written, so a character that ends or splits a
// line, or a field of it, cannot be allowed: control characters, "|", "#", "@" anywhere
// and ":" in the name.
bool is_safe_dimension_part(std::string_view text, bool is_name) {
    // The cast matters where char is signed: byte 0xC3 of a UTF-8 letter would read as -61, fall
    // below 0x20 and be refused as a control character.
    return std::none_of(text.begin(), text.end(), [&](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F || c == '|' || c == '#' || c == '@' || (is_name && c == ':');
    });
}

// Splits "name,value" at its only comma. "region,eu" gives ("region", "eu"), and "region," is
// accepted with an empty value. "region", "a,b,c" and ",eu" all end in the one error at the
// bottom. Spaces around the comma are not trimmed.
Result<std::pair<std::string, std::string>> parse_dimension(std::string_view text) {
    const auto comma = text.find(',');
    const bool two_parts = comma != std::string_view::npos && text.find(',', comma + 1) == std::string_view::npos;
    if (two_parts) {
        const auto name = text.substr(0, comma);
        const auto value = text.substr(comma + 1);
        if (!name.empty() && is_safe_dimension_part(name, true) && is_safe_dimension_part(value, false)) {
            return std::pair<std::string, std::string>(name, value);
        }
    }
    return std::unexpected(Error("Not a valid tuple").context("'additional_dimensions' invalid value"));
}

}  // namespace

// The lists are parsed first and compared afterwards, so a malformed endpoint is reported before
// an overlap or a half-filled filter.
errors::Result<MetricsReporterStatsdConfig> MetricsReporterStatsdConfigRaw::validate(MetricsReporterStatsdConfigRaw raw,
                                                                                     ConfigHints& hints,
                                                                                     MetricNameCheck is_metric_name) {
    using namespace validate;
    MetricsReporterStatsdConfig out;

    if (raw.host)
        hints.add_hint("'host' setting is deprecated in '[metrics-reporter-statsd]'. Use 'endpoints' instead");
    // One port, 8125 unless set, is handed to both parse_endpoints calls below, so it serves the
    // filtered group as well as the main one.
    const std::uint16_t port = raw.port.value_or(8125);

    std::vector<std::string> texts;
    // A deprecated host joins the list ahead of the endpoints instead of replacing them, so a file
    // that sets both gets both.
    if (raw.host) texts.push_back(*raw.host);
    if (raw.endpoints) texts.insert(texts.end(), raw.endpoints->begin(), raw.endpoints->end());
    KESTRUNE_TRY_ASSIGN(out.endpoints, parse_endpoints(texts, port));

    if (raw.additional_dimensions) {
        std::vector<std::pair<std::string, std::string>> dimensions;
        dimensions.reserve(raw.additional_dimensions->size());
        for (const auto& text : *raw.additional_dimensions) {
            // Held in a named variable because KESTRUNE_TRY only checks it; the value is moved out
            // after the check.
            auto dimension = parse_dimension(text);
            KESTRUNE_TRY(dimension);
            dimensions.push_back(std::move(*dimension));
        }
        out.additional_dimensions = std::move(dimensions);
    }

    if (raw.metrics_filtered_endpoints) {
        KESTRUNE_TRY_ASSIGN(out.metrics_filtered_endpoints, parse_endpoints(*raw.metrics_filtered_endpoints, port));
    }
    // Compares parsed endpoints, not their text, so two spellings that parse to the same endpoint
    // still clash. An endpoint may belong to one group only.
    for (const auto& filtered : out.metrics_filtered_endpoints) {
        if (std::find(out.endpoints.begin(), out.endpoints.end(), filtered) != out.endpoints.end()) {
            return errors::fail(
                fmt::format("{} in both metrics-filter-endpoints and endpoints parameters", to_string(filtered)));
        }
    }

    if (raw.metrics_filtered_allowed_metrics) {
        // In file order, so the first unknown name written is the one reported.
        for (auto& name : *raw.metrics_filtered_allowed_metrics) {
            // Without a check function no name can be confirmed, so a non-empty list is refused at
            // its first entry, while an empty one passes.
            if (is_metric_name == nullptr || !is_metric_name(name)) {
                return errors::fail(
                    fmt::format("{} is not a valid metric in metrics-filter-allowed-metrics parameter", name));
            }
            out.metrics_filtered_allowed_metrics.insert(std::move(name));
        }
    }

    // Tests emptiness, not presence: an absent list and an empty one count alike. One filtered
    // endpoint with no allowed metric compares false with true and fails.
    if (out.metrics_filtered_endpoints.empty() != out.metrics_filtered_allowed_metrics.empty()) {
        return errors::fail(
            "metrics-filter-endpoints and metrics-filter-allowed-metrics must be both either empty or not empty");
    }

    out.include_tenant_dimension = raw.include_tenant_dimension.value_or(false);
    return out;
}

}  // namespace kestrune::common::config::raw
