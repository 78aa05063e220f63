#!/usr/bin/env bash
# Usage: scripts/build.sh <release|asan|tsan|fuzz> [ninja targets...]
# Configures (once) and builds one tree under build/<kind>. The tsan tree (ThreadSanitizer)
# is for runs by hand, e.g. `ctest --test-dir build/tsan -R Hallet`; CI does not build it.
# A tree keeps the settings it was configured with: remove build/<kind> to change them.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

kind="${1:-}"
shift || true
case "$kind" in
  release)
    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++) ;;
  asan)
    args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=g++ -DKESTRUNE_SANITIZE=ON -DKESTRUNE_WERROR=ON) ;;
  tsan)
    args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=g++ -DKESTRUNE_TSAN=ON -DKESTRUNE_WERROR=ON) ;;
  fuzz)
    args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-16 -DKESTRUNE_FUZZ=ON
          -DKESTRUNE_FUZZ_OPTIMIZE="${KESTRUNE_FUZZ_OPTIMIZE:-ON}") ;;
  *)
    echo "usage: $0 <release|asan|tsan|fuzz> [targets...]" >&2
    exit 2 ;;
esac

# Every tree links with mold (scripts/install-deps.sh installs it) and carries line tables
# only: stack traces keep file:line, and the trees compile and link much faster.
# KESTRUNE_LINKER= (the compiler's default linker) and KESTRUNE_DEBUG_INFO=full (for a
# debugger) change that when a tree is configured, and
# KESTRUNE_FUZZ_OPTIMIZE=OFF compiles the fuzz tree at -O0 (enough to replay the corpora).
args+=(-DKESTRUNE_LINKER="${KESTRUNE_LINKER-mold}")
args+=(-DKESTRUNE_DEBUG_INFO="${KESTRUNE_DEBUG_INFO:-lines}")

dir="$KESTRUNE_ROOT/build/$kind"
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$KESTRUNE_ROOT" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "${args[@]}"
fi
cmake --build "$dir" -- "$@"
