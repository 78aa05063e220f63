/*
 * Expands the catalogue macro into two constant tables, one pairing each name with its kind and
 * one listing the enum values, and answers lookups from them. Both follow catalogue order, so
 * index_of is a valid subscript into either. The remaining functions map kinds and HTTP target
 * types to fixed texts.
 */
#include "common/metric_catalogue/metric.hpp"

namespace kestrune::common::metrics {

namespace {

struct CatalogueEntry {
    std::string_view name;
    MetricType type;
};

// The # operator turns the catalogue token itself into the text, so slot 0 holds
// "CertificateErrorCount" with MetricType::Counter.
constexpr std::array<CatalogueEntry, kMetricCount> kCatalogue{{
#define KESTRUNE_METRIC_ENTRY(metric_name, kind) {#metric_name, MetricType::kind},
    KESTRUNE_METRIC_CATALOGUE(KESTRUNE_METRIC_ENTRY)
#undef KESTRUNE_METRIC_ENTRY
}};

constexpr std::array<Metric, kMetricCount> kAllMetrics{{
#define KESTRUNE_METRIC_VALUE(metric_name, kind) Metric::metric_name,
    KESTRUNE_METRIC_CATALOGUE(KESTRUNE_METRIC_VALUE)
#undef KESTRUNE_METRIC_VALUE
}};

}  // namespace

std::string_view name(Metric metric) noexcept { return kCatalogue[index_of(metric)].name; }

MetricType get_type(Metric metric) noexcept { return kCatalogue[index_of(metric)].type; }

std::string_view display(MetricType type) noexcept {
    switch (type) {
        case MetricType::Counter: return "Counter";
        case MetricType::Gauge: return "Gauge";
        case MetricType::Histogram: return "Histogram";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "Counter";
}

// Both arguments are string views, so fmt does not re-enter the Metric formatter, which itself
// calls this function.
std::string display(Metric metric) { return fmt::format("{} (type: {})", name(metric), display(get_type(metric))); }

std::optional<Metric> MetricIter::get(std::size_t index) noexcept {
    if (index >= kMetricCount) return std::nullopt;
    return kAllMetrics[index];
}

MetricIter::const_iterator MetricIter::begin() const noexcept { return kAllMetrics.data(); }
MetricIter::const_iterator MetricIter::end() const noexcept { return kAllMetrics.data() + kAllMetrics.size(); }

std::vector<Metric> MetricSet::to_vector() const {
    std::vector<Metric> out;
    out.reserve(size());
    // Walking the table rather than the bits gives catalogue order, whatever the insertion order
    // was.
    for (Metric m : kAllMetrics) {
        if (contains(m)) out.push_back(m);
    }
    return out;
}

std::string_view debug_text(HttpTargetType type) noexcept {
    switch (type) {
        case HttpTargetType::Orbel: return "Orbel";
        case HttpTargetType::StaticWebServer: return "StaticWebServer";
        case HttpTargetType::ControlConduit: return "ControlConduit";
    }
    return "Orbel";
}

std::string_view label_value(HttpTargetType type) noexcept {
    switch (type) {
        case HttpTargetType::Orbel: return "ORBEL";
        case HttpTargetType::StaticWebServer: return "StaticWebServer";
        case HttpTargetType::ControlConduit: return "ControlConduit";
    }
    return "ORBEL";
}

}  // namespace kestrune::common::metrics
