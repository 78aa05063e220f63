#!/usr/bin/env bash
# Shows the gateway's logs and metrics: builds the observability driver (sanitizer tree),
# runs start-up's logging and metric steps on a sample configuration in a temporary
# directory (JSON log on, small files that roll, StatsD on 127.0.0.1 and ::1 where the
# driver listens itself), then shows the text log's tail, the JSON log through jq and
# the rolled files. KEEP=1 leaves the directory in place.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

bash "$KESTRUNE_ROOT/scripts/build.sh" asan observability_demo >/dev/null
work="$(mktemp -d "${TMPDIR:-/tmp}/kestrune-observability-XXXXXX")"
if [ "${KEEP:-0}" != 1 ]; then
  trap 'rm -rf "$work"' EXIT
fi

echo "== Driver (configuration in $work/kestrune.toml)"
"$KESTRUNE_ROOT/build/asan/tests/tools/observability_demo" "$work"
logs="$work/logs"

echo
echo "== Text log: tail of $logs/gateway.log"
tail -n 8 "$logs/gateway.log"

echo
echo "== JSON log, oldest file first, burst lines left out: jq -c 'select(.line == null)'"
json_files=()
for k in 3 2 1; do
  if [ -e "$logs/gateway-json.log.$k" ]; then json_files+=("$logs/gateway-json.log.$k"); fi
done
json_files+=("$logs/gateway-json.log")
cat "${json_files[@]}" | jq -c 'select(.line == null)'

echo
echo "== Rolled files (first line of each)"
for file in "$logs"/gateway.log.* "$logs"/gateway-json.log.*; do
  [ -e "$file" ] || continue
  printf '%s (%s bytes): ' "$(basename "$file")" "$(stat -c %s "$file")"
  head -n 1 "$file" | cut -c 1-120
done
