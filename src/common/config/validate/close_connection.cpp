// The [close-connection] section: the client that polls the disconnection API.

#include "common/config/validate/helpers.hpp"
#include "common/config/validate/sections.hpp"

namespace kestrune::common::config::raw {

errors::Result<CloseConnectionConfig> CloseConnectionRaw::validate(CloseConnectionRaw raw) {
    using namespace validate;
    CloseConnectionConfig out;
    KESTRUNE_TRY_ASSIGN(out.ciphers_tls, parse_ciphers_or_default(raw.ciphers_tls));
    KESTRUNE_TRY_ASSIGN(out.http_establish_timeout,
                        not_zero_seconds(raw.http_establish_timeout, 10, "'connection-timeout' invalid value"));
    KESTRUNE_TRY_ASSIGN(out.identity_certificate_path, client_identity(raw.cert_file, raw.cert_key_file));
    KESTRUNE_TRY_ASSIGN(out.max_request_duration,
                        not_zero_seconds(raw.max_request_duration, 30, "'max-request-duration' invalid value"));
    KESTRUNE_TRY_ASSIGN(out.polling_period, not_zero_seconds(raw.polling_period, 60, "'polling-period' invalid value"));
    out.supported_tls_versions = tls_versions_from(raw.minimum_tls_version);
    out.tls_strict = raw.tls_strict.value_or(true);
    if (raw.url) KESTRUNE_TRY_ASSIGN(out.url, with_context(parse_base_url(*raw.url), "'url' invalid value"));
    if (raw.ca_file) out.ca_file = std::move(*raw.ca_file);
    return out;
}

}  // namespace kestrune::common::config::raw
