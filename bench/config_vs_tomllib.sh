#!/usr/bin/env bash
# Parses one generated configuration (10k `[[gateway.tcp-ip-throttlers]]` entries) with
# our reader and with Python's tomllib in the same run, and prints the ratio of the two
# times (goal: 0.5 or less). Builds the optimised benchmark first.
# Usage: bench/config_vs_tomllib.sh [entries]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
entries="${1:-10000}"
bash "$root/scripts/build.sh" release bench_config_parse >/dev/null
bench="$root/build/release/bench/bench_config_parse"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
file="$work/gateway.toml"
"$bench" --write-config="$file" --entries="$entries"

ours_ms="$("$bench" --file="$file" --benchmark_filter='^BM_ParseFile$' --benchmark_format=json \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>/dev/null |
  python3 -c 'import json,sys; d=json.load(sys.stdin); print(next(b["real_time"] for b in d["benchmarks"] if b["name"].endswith("_median")))')"

tomllib_ms="$(python3 - "$file" <<'PY'
import sys, time, tomllib
text = open(sys.argv[1], encoding="utf-8").read()
best = min(
    (lambda t0: (tomllib.loads(text), time.perf_counter() - t0)[1])(time.perf_counter())
    for _ in range(5)
)
print(best * 1000)
PY
)"

python3 - "$entries" "$ours_ms" "$tomllib_ms" <<'PY'
import sys
entries, ours, theirs = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
print(f"{entries} entries: parse {ours:.2f} ms, tomllib.loads {theirs:.2f} ms, ratio {ours / theirs:.3f} (goal <= 0.5)")
PY
