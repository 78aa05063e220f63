#!/usr/bin/env bash
# Builds the benchmarks optimised and runs each; every benchmark prints its ratio
# against a baseline measured in the same run.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

bash "$KESTRUNE_ROOT/scripts/install-deps.sh"
bash "$KESTRUNE_ROOT/scripts/build.sh" release benchmarks
for b in "$KESTRUNE_ROOT"/build/release/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@"
done
