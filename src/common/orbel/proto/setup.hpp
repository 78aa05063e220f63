#pragma once

// The Orbel setup messages as generated from src/common/orbel/proto/orbel_setup.proto (package
// orbel.setup). Nested types: setup::SoftwareInfo::VersionNumber and
// setup::ConnectionAbort::AbortingReason, also reachable as
// setup::software_info::VersionNumber and setup::connection_abort::AbortingReason.

#include "orbel_setup.pb.h"

namespace orbel::setup::software_info {
using VersionNumber = ::orbel::setup::SoftwareInfo::VersionNumber;
}  // namespace orbel::setup::software_info

namespace orbel::setup::connection_abort {
using AbortingReason = ::orbel::setup::ConnectionAbort::AbortingReason;
}  // namespace orbel::setup::connection_abort

namespace kestrune::common::proto {
namespace setup = ::orbel::setup;
}  // namespace kestrune::common::proto
