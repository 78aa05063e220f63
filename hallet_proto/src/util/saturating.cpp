#include "hallet_proto/util/saturating.hpp"

// Header-only: the file pair keeps the one-pair-per-module layout.
