#!/usr/bin/env bash
# Installs what is missing, builds the optimised tree and starts the gateway.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

bash "$KESTRUNE_ROOT/scripts/install-deps.sh"
bash "$KESTRUNE_ROOT/scripts/build.sh" release kestrune
# The sample configuration listens on loopback and logs under run/ of the repository.
cd "$KESTRUNE_ROOT"
exec "$KESTRUNE_ROOT/build/release/kestrune" -c examples/kestrune.toml
