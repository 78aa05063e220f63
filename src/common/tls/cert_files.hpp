#pragma once

// The certificate and key files of the TLS configurations: certificate chains and CA
// sets as lists of DER certificates, and the one PKCS#8 private key of an identity,
// accepted only from a regular file whose permission bits are exactly 0600.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/errors/error.hpp"
#include "common/quic_tls_settings/wiped_bytes.hpp"

namespace kestrune::common::tls {

using CertificateDer = std::vector<std::uint8_t>;
using PrivateKeyDer = WipedBytes;  // PKCS#8

// The "CERTIFICATE" sections of a PEM file, in file order (possibly none).
errors::Result<std::vector<CertificateDer>> load_certs(const std::filesystem::path& path);

// The single "PRIVATE KEY" section of a PEM file that is a regular file of mode 0600.
errors::Result<PrivateKeyDer> load_single_private_key(const std::filesystem::path& path);

// Refuses an open file that is not a regular file or whose permission bits are not
// exactly `expected_mode`.
errors::Result<void> ensure_file_has_proper_permissions(int fd, std::uint32_t expected_mode);

}  // namespace kestrune::common::tls
