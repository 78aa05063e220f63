#include "hallet_proto/util/time.hpp"

// Header-only: the file pair keeps the one-pair-per-module layout.
