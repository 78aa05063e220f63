#!/usr/bin/env bash
# Usage: fuzz-replay.sh <fuzz target binary> <corpus dir>
# Runs every input of the corpus once through the target (no fuzzing): a regression check.
set -euo pipefail
target="$1"
corpus="$2"
shopt -s nullglob
inputs=("$corpus"/*)
if [ "${#inputs[@]}" -eq 0 ]; then
  echo "empty corpus $corpus" >&2
  exit 1
fi
exec "$target" -runs=0 "${inputs[@]}"
