#!/usr/bin/env bash
# Installs what is missing, builds the fuzz tree (its targets replay their corpora)
# and the sanitizer tree, then runs every test through CTest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

bash "$KESTRUNE_ROOT/scripts/install-deps.sh"
# This run's own compiler-cache counters (the cache itself is shared).
mkdir -p "$KESTRUNE_ROOT/build"
export CCACHE_STATSLOG="$KESTRUNE_ROOT/build/ccache-stats.log"
rm -f "$CCACHE_STATSLOG"
bash "$KESTRUNE_ROOT/scripts/build.sh" fuzz
bash "$KESTRUNE_ROOT/scripts/build.sh" asan
if [ -f "$CCACHE_STATSLOG" ]; then
  echo "Compiler cache, this run:"
  ccache --show-log-stats 2>/dev/null | grep -E '^(Cacheable calls|  Hits|  Misses)' || true
else
  echo "Compiler cache, this run: nothing compiled"
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$KESTRUNE_ROOT/build/asan" --output-on-failure -j "$(nproc)" --timeout 300
