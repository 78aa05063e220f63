// The validation entry: every section in its fixed order, the first failure reported
// under its section's context, the hints of a failed validation dropped with it.

#include "common/config/validate/helpers.hpp"
#include "common/config/validate/sections.hpp"

namespace kestrune::common::config::raw {

// Each KESTRUNE_TRY_ASSIGN returns at once on failure, so later sections are not looked at, and a
// file with two bad sections reports the earlier one in this order.
errors::Result<Config> ConfigRaw::validate(ConfigRaw raw, MetricNameCheck is_metric_name) {
    using namespace validate;
    using errors::with_context;
    Config config;
    // Shared by the gateway, orbel and statsd steps, which are handed it in that order; it reaches
    // the result only once they have all succeeded.
    ConfigHints hints;

    // The context becomes the outermost entry: a cause "x" reads "Invalid 'gateway' section: x" in
    // the error's alternate form.
    KESTRUNE_TRY_ASSIGN(config.gateway,
                        with_context(validate_gateway(raw.gateway, hints), "Invalid 'gateway' section"));
    // An absent section is validated as a default-constructed raw one, so its defaults come from
    // the same code as those of a section that is present but empty.
    KESTRUNE_TRY_ASSIGN(config.log,
                        with_context(validate_log(raw.log.value_or(LogConfigRaw{})), "Invalid 'log' section"));
    KESTRUNE_TRY_ASSIGN(config.health_check,
                        with_context(validate_health_check(raw.health_check.value_or(HealthCheckConfigRaw{})),
                                     "Invalid 'health-check' section"));
    KESTRUNE_TRY_ASSIGN(config.orbel, with_context(validate_orbel(raw.orbel.value_or(OrbelConfigRaw{}), hints),
                                                   "Invalid 'orbel' section"));
    KESTRUNE_TRY_ASSIGN(config.control_conduit,
                        with_context(validate_control_conduit(raw.control_conduit.value_or(ControlConduitConfigRaw{})),
                                     "Invalid 'control-conduit' section"));
    KESTRUNE_TRY_ASSIGN(config.resolver, with_context(validate_resolver(raw.resolver), "Invalid 'resolver' section"));
    // Moving the optional lets value_or move its content out rather than copy it;
    // raw.close_connection must not be read afterwards. The two steps below do the same with their
    // sections.
    KESTRUNE_TRY_ASSIGN(
        config.close_connection,
        with_context(CloseConnectionRaw::validate(std::move(raw.close_connection).value_or(CloseConnectionRaw{})),
                     "Invalid 'session-disconnection' section"));
    KESTRUNE_TRY_ASSIGN(
        config.web_resources,
        with_context(WebResourcesConfigRaw::validate(std::move(raw.web_resources).value_or(WebResourcesConfigRaw{})),
                     "Invalid 'web-resources' section"));
    KESTRUNE_TRY_ASSIGN(
        config.metrics_reporter_statsd,
        with_context(MetricsReporterStatsdConfigRaw::validate(
                         std::move(raw.metrics_reporter_statsd).value_or(MetricsReporterStatsdConfigRaw{}), hints,
                         is_metric_name),
                     "Invalid 'metric-reporter-statsd' section"));
    // Returns a plain value, not a Result, so there is no failure to propagate.
    config.experimentals = validate_experimentals(raw.experimentals.value_or(ExperimentalsConfigRaw{}));
    config.hints = std::move(hints);
    return config;
}

}  // namespace kestrune::common::config::raw
