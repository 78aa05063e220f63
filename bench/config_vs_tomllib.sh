#!/usr/bin/env bash
# Reads one generated configuration (10k `[[gateway.tcp-ip-throttlers]]` entries) with our
# entry at three depths (parse; parse and bind; parse, bind and validate) and parses it
# with Python's tomllib in the same run, then prints each of our times as a ratio of
# tomllib's parse alone (goal: 0.5 or less). Builds the optimised benchmark first.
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

"$bench" --file="$file" --benchmark_filter='^BM_(Parse|Bind|Validate)File$' --benchmark_format=json \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>/dev/null >"$work/ours.json"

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

python3 - "$entries" "$work/ours.json" "$tomllib_ms" <<'PY'
import json, sys
entries, ours_path, theirs = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
medians = {b["name"].split("_median")[0]: b["real_time"]
           for b in json.load(open(ours_path))["benchmarks"] if b["name"].endswith("_median")}
print(f"{entries} entries: tomllib.loads {theirs:.2f} ms")
for depth, name in (("parse", "BM_ParseFile"), ("parse+bind", "BM_BindFile"), ("parse+bind+validate", "BM_ValidateFile")):
    ours = medians[name]
    print(f"  {depth}: {ours:.2f} ms, ratio {ours / theirs:.3f} (goal <= 0.5)")
PY
