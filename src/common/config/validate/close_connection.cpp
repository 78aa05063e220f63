// The [close-connection] section: the client that polls the disconnection API.

#include "common/config/validate/helpers.hpp"
#include "common/config/validate/sections.hpp"

namespace kestrune::common::config::raw {

// Builds a CloseConnectionConfig from the raw section, one setting at a time, each step passing
// the key's value and its own error text to a shared helper. `raw` arrives by value, and the
// finished `out` is returned at the end.
errors::Result<CloseConnectionConfig> CloseConnectionRaw::validate(CloseConnectionRaw raw) {
    using namespace validate;
    CloseConnectionConfig out;
    KESTRUNE_TRY(validate_tls_client(out, raw, "'connection-timeout' invalid value"));
    KESTRUNE_TRY_ASSIGN(out.identity_certificate_path, client_identity(raw.cert_file, raw.cert_key_file));
    KESTRUNE_TRY_ASSIGN(out.max_request_duration,
                        not_zero_seconds(raw.max_request_duration, 30, "'max-request-duration' invalid value"));
    KESTRUNE_TRY_ASSIGN(out.polling_period, not_zero_seconds(raw.polling_period, 60, "'polling-period' invalid value"));
    // An absent URL is accepted: out.url then keeps the value that CloseConnectionConfig starts
    // with.
    if (raw.url)
        KESTRUNE_TRY_ASSIGN(out.url,
                            with_context(require_http_scheme(parse_base_url(*raw.url)), "'url' invalid value"));
    return out;
}

}  // namespace kestrune::common::config::raw
