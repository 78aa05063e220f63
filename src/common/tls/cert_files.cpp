/*
 * Loads certificates and a single private key from PEM files. Both loaders open the file once,
 * pass the descriptor to read_sections and pick sections by label, adding the path to errors on
 * the way. The key loader also checks the file's type and mode, and has the text wiped after
 * parsing.
 */
#include "common/tls/cert_files.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "common/os/file_reading.hpp"
#include "common/pem/pem.hpp"

namespace kestrune::common::tls {

using errors::Error;
using errors::fail;
using errors::Result;

namespace {
constexpr std::uint32_t kKeyFileMode = 0600;

// The sections of the open file. Key files hold secrets: their text is wiped once parsed.
Result<std::vector<PemSection>> read_sections(int fd, bool secret) {
    auto text = os::read_to_end(fd);
    KESTRUNE_TRY(text);
    auto sections = parse_pem_sections(*text);
    // The wipe comes before anyone looks at the parse result, so the text of a malformed key file
    // is wiped too. A plain memset just before the buffer is freed could be optimised away.
    if (secret) OPENSSL_cleanse(text->data(), text->size());
    return sections;
}
}  // namespace

// Works on the open descriptor, not on a path, so the file checked is the one then read, even if
// the path is replaced meanwhile.
Result<void> ensure_file_has_proper_permissions(int fd, std::uint32_t expected_mode) {
    auto info = os::stat_descriptor(fd);
    KESTRUNE_TRY(info);
    if ((info->st_mode & S_IFMT) != S_IFREG) return fail("Not a regular file");
    // The mask drops the file type and the set-id and sticky bits. The match must be exact: with
    // 0600 expected, 0640 is refused, and so is the narrower 0400.
    const std::uint32_t permissions = info->st_mode & 0777;
    if (permissions != expected_mode) {
        return fail(fmt::format("File permissions are too permissive ({:o}) - expected permissions: {:o}", permissions,
                                expected_mode));
    }
    return {};
}

Result<std::vector<CertificateDer>> load_certs(const std::filesystem::path& path) {
    auto fd = os::open_for_reading(path);
    KESTRUNE_TRY_CONTEXT(fd, fmt::format("Unable to read the certificate file: '{}'", path.string()));
    auto sections = read_sections(fd->get(), false);
    KESTRUNE_TRY_CONTEXT(sections, fmt::format("Cannot decode the file '{}' as PEM certificate chain", path.string()));
    std::vector<CertificateDer> certs;
    for (auto& section : *sections) {
        // Certificates keep their file order and other sections are skipped. A file that parses
        // but has no certificate gives an empty list, not an error.
        if (section.label == "CERTIFICATE") certs.push_back(std::move(section.der));
    }
    return certs;
}

Result<PrivateKeyDer> load_single_private_key(const std::filesystem::path& path) {
    auto fd = os::open_for_reading(path);
    KESTRUNE_TRY_CONTEXT(fd, fmt::format("Unable to read private key file: '{}'", path.string()));
    // This must come before read_sections, so that no key is read from a file with the wrong mode.
    KESTRUNE_TRY_CONTEXT(ensure_file_has_proper_permissions(fd->get(), kKeyFileMode),
                         fmt::format("Certificate key file '{}'", path.string()));
    auto sections = read_sections(fd->get(), true);
    KESTRUNE_TRY_CONTEXT(sections, fmt::format("Cannot decode the file '{}' as PEM private keys", path.string()));
    std::vector<PrivateKeyDer> keys;
    for (auto& section : *sections) {
        // Only this exact label counts as a key; a file with just an "RSA PRIVATE KEY" section
        // ends with a count of 0 and fails below.
        if (section.label == "PRIVATE KEY") {
            keys.emplace_back(std::move(section.der));
        } else {
            WipedBytes discarded(std::move(section.der));  // other key forms are secrets too
        }
    }
    if (keys.size() != 1)
        return fail(fmt::format("Found {} private keys in the file: '{}'. Expected 1.", keys.size(), path.string()));
    return std::move(keys.front());
}

}  // namespace kestrune::common::tls
