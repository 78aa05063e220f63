#pragma once

// The Orbel setup messages as generated from proto/orbel_setup.proto (package
// orbel.setup). Nested types: setup::SoftwareInfo::VersionNumber and
// setup::ConnectionAbort::AbortingReason.

#include "orbel_setup.pb.h"

namespace kestrune::common::proto {
namespace setup = ::orbel::setup;
}  // namespace kestrune::common::proto
