/*
 * Copies a borrowed key view into an owning MetricKey, and renders keys and optional protocol
 * types as text.
 */
#include "common/metric_catalogue/key.hpp"

#include <fmt/format.h>

namespace kestrune::common::metrics {

std::string debug_text(std::optional<ProtocolType> protocol) {
    if (!protocol) return "None";
    return fmt::format("Some({})", debug_text(*protocol));
}

MetricKey::MetricKey(const MetricKeyView& view) : metric_(view.metric()) {
    // Counts own and tail labels together, so the appends below never reallocate.
    labels_.reserve(view.label_count());
    view.for_each_label([&](std::string_view key, std::string_view value) {
        labels_.emplace_back(std::string(key), std::string(value));
        // Returning false would end the walk early and leave the key short of labels.
        return true;
    });
}

std::string MetricKey::display() const {
    std::string out = "Key(";
    out += name();
    if (!labels_.empty()) {
        out += ", [";
        for (std::size_t i = 0; i < labels_.size(); ++i) {
            if (i != 0) out += ", ";
            out += labels_[i].first;
            out += " = ";
            out += labels_[i].second;
        }
        out += ']';
    }
    out += ')';
    return out;
}

}  // namespace kestrune::common::metrics
