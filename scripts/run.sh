#!/usr/bin/env bash
# Installs what is missing, builds the optimised tree and starts the gateway on the
# sample configuration. SIGHUP reloads it, SIGTERM drains and stops it (status 0).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

bash "$KESTRUNE_ROOT/scripts/install-deps.sh"
bash "$KESTRUNE_ROOT/scripts/build.sh" release kestrune
# The sample configuration listens on loopback and logs under run/logs of the repository
# (ignored by git); the gateway opens its log files but never creates their directory.
cd "$KESTRUNE_ROOT"
mkdir -p run/logs
# Which build is starting: the version with its revision, build time and kind.
"$KESTRUNE_ROOT/build/release/kestrune" --version
exec "$KESTRUNE_ROOT/build/release/kestrune" -c examples/kestrune.toml
