#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer tree, then runs every test through CTest
# (one entry per test program, fuzz corpus and script), then each benchmark once
# (a smoke run in the sanitizer tree: they keep compiling and running, no figure is judged).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

bash "$KESTRUNE_ROOT/scripts/install-deps.sh"
# The style is checked before anything is built: a misformatted file fails at once.
bash "$KESTRUNE_ROOT/scripts/format.sh" --check
# This run's own compiler-cache counters (the cache itself is shared).
mkdir -p "$KESTRUNE_ROOT/build"
export CCACHE_STATSLOG="$KESTRUNE_ROOT/build/ccache-stats.log"
rm -f "$CCACHE_STATSLOG"
# The sanitizer tree holds the tests, the fuzz targets (each with a driver that replays its
# corpus once; libFuzzer's clang tree is for campaigns by hand) and the benchmarks, which
# share its libraries and so cost only their own sources.
bash "$KESTRUNE_ROOT/scripts/build.sh" asan all benchmarks
if [ -f "$CCACHE_STATSLOG" ]; then
  echo "Compiler cache, this run:"
  ccache --show-log-stats 2>/dev/null | grep -E '^(Cacheable calls|  Hits|  Misses)' || true
else
  echo "Compiler cache, this run: nothing compiled"
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$KESTRUNE_ROOT/build/asan" --output-on-failure -j "$(nproc)" --timeout 300

# One pass of each benchmark with the fewest iterations and, where a benchmark fixes its own
# work, the smoke size (bench/support/smoke.hpp), as many at a time as there are cores; a
# benchmark's output is shown only when it fails.
export smoke="$KESTRUNE_ROOT/build/asan/bench-smoke"
export KESTRUNE_BENCH_SMOKE=1
mkdir -p "$smoke"
smoke_run() {
  local name
  name="$(basename "$1")"
  if ! "$1" --benchmark_min_time=0 >"$smoke/$name.log" 2>&1; then
    cat "$smoke/$name.log"
    echo "Benchmark smoke run failed: $name" >&2
    return 1
  fi
  echo "Benchmark smoke run passed: $name"
}
export -f smoke_run
find "$KESTRUNE_ROOT/build/asan/bench" -maxdepth 1 -name 'bench_*' -type f -executable -print0 | sort -z |
  xargs -0 -r -n 1 -P "$(nproc)" bash -c 'smoke_run "$1"' _ || {
  echo "Benchmark smoke runs failed" >&2
  exit 1
}

# The relay comparison's script, once with short runs and no targets, so that it keeps
# working (bash bench/ws_relay/run.sh measures by hand).
if ! bash "$KESTRUNE_ROOT/bench/ws_relay/run.sh" --smoke --tree "$KESTRUNE_ROOT/build/asan" >"$smoke/ws_relay.log" 2>&1; then
  cat "$smoke/ws_relay.log"
  echo "Relay comparison smoke run failed" >&2
  exit 1
fi
echo "Relay comparison smoke run passed"
