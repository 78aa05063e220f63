#pragma once

// The QUIC core's names this library works in: the interfaces of the core's
// crypto/session.hpp that the binding implements, and the core's records and helpers it
// reads and writes, under the library's own namespace so that every file of the binding
// names them as the core does.

#include "hallet_proto/crypto/session.hpp"
#include "hallet_proto/shared.hpp"
#include "hallet_proto/transport_error.hpp"
#include "hallet_proto/transport_parameters.hpp"
#include "hallet_proto/util/bytes.hpp"

namespace hallet_proto_tls::crypto {

using hallet_proto::Side;
using hallet_proto::crypto::AeadKey;
using hallet_proto::crypto::ClientConfig;
using hallet_proto::crypto::CryptoError;
using hallet_proto::crypto::EarlyKeys;
using hallet_proto::crypto::ExportKeyingMaterialError;
using hallet_proto::crypto::HandshakeTokenKey;
using hallet_proto::crypto::HeaderKey;
using hallet_proto::crypto::HmacKey;
using hallet_proto::crypto::InvalidServerName;
using hallet_proto::crypto::KeyPair;
using hallet_proto::crypto::Keys;
using hallet_proto::crypto::PacketKey;
using hallet_proto::crypto::ServerConfig;
using hallet_proto::crypto::Session;
using hallet_proto::crypto::StartSessionError;
using hallet_proto::crypto::UnsupportedVersion;

namespace transport_error = hallet_proto::transport_error;
namespace transport_parameters = hallet_proto::transport_parameters;
namespace util = hallet_proto::util;

}  // namespace hallet_proto_tls::crypto
