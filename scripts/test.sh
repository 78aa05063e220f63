#!/usr/bin/env bash
# Installs what is missing, builds the fuzz tree (its targets replay their corpora)
# and the sanitizer tree, then runs every test through CTest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

bash "$KESTRUNE_ROOT/scripts/install-deps.sh"
bash "$KESTRUNE_ROOT/scripts/build.sh" fuzz
bash "$KESTRUNE_ROOT/scripts/build.sh" asan
ccache --show-stats 2>/dev/null | grep -iE 'hits|misses' || true

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$KESTRUNE_ROOT/build/asan" --output-on-failure -j "$(nproc)" --timeout 300
