#pragma once

// PEM text (RFC 7468): a walk over the labelled sections of a file and the writer of
// the form the gateway stores its own certificate and key in.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.hpp"

namespace kestrune::common::tls {

struct PemSection {
    std::string label;              // text between "-----BEGIN " and "-----"
    std::vector<std::uint8_t> der;  // the decoded body
};

// Walks the sections of a text one at a time, so a reader can stop at the section it
// wants without judging what follows.
class PemReader {
public:
    explicit PemReader(std::string_view text) : text_(text) {}
    // The next section, none at the end of the text, or the error of a broken section.
    errors::Result<std::optional<PemSection>> next();

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Every section of `text`, in order. Text outside sections is skipped; a BEGIN line
// without its END line, an END line naming another label or a body that is not
// base64 fails the whole walk.
errors::Result<std::vector<PemSection>> parse_pem_sections(std::string_view text);

// One section: "-----BEGIN {label}-----", the base64 body in lines of 64 characters,
// "-----END {label}-----"; every line, the last included, ends with CR LF.
std::string encode_pem(std::string_view label, std::span<const std::uint8_t> der);

// Standard base64 with padding; whitespace inside the text is ignored.
errors::Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);
std::string encode_base64(std::span<const std::uint8_t> data);

}  // namespace kestrune::common::tls
