#!/usr/bin/env bash
# Shows the gateway closing sessions for a disconnection service: builds the sanitizer
# tree's gateway and fake disconnection service, starts the fake (it names session s-1 at
# every listing) and the gateway polling it every second with process statistics every
# second and the trace log on, in a temporary directory; prints the fake's requests, the
# gateway's lines of two polls and one "Proc stats" line, then stops the gateway with
# SIGTERM and prints its exit status. KEEP=1 leaves the directory in place.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

bash "$KESTRUNE_ROOT/scripts/build.sh" asan kestrune fake_disconnection_service >/dev/null
work="$(mktemp -d "${TMPDIR:-/tmp}/kestrune-close-connection-XXXXXX")"
fake_pid=""
gateway_pid=""
cleanup() {
  [ -n "$gateway_pid" ] && kill -KILL "$gateway_pid" 2>/dev/null || true
  [ -n "$fake_pid" ] && kill -TERM "$fake_pid" 2>/dev/null || true
  if [ "${KEEP:-0}" != 1 ]; then rm -rf "$work"; fi
}
trap cleanup EXIT

# Waits up to $2 seconds for the file $1 to hold $4 lines matching $3.
wait_for() {
  local file="$1" seconds="$2" pattern="$3" count="${4:-1}"
  local deadline=$((SECONDS + seconds))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if [ -e "$file" ] && [ "$(grep -c -- "$pattern" "$file" || true)" -ge "$count" ]; then return 0; fi
    sleep 0.2
  done
  return 1
}

"$KESTRUNE_ROOT/build/asan/tests/tools/fake_disconnection_service" --list s-1 --ca-out "$work/ca.pem" \
  >"$work/fake.out" 2>&1 &
fake_pid=$!
wait_for "$work/fake.out" 10 "^listening on " || { cat "$work/fake.out"; exit 1; }
port="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/fake.out")"
echo "== Fake disconnection service on 127.0.0.1:$port (pid $fake_pid)"

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
mkdir -p "$work/logs" "$work/home"
cat >"$work/kestrune.toml" <<EOF
[gateway]
web-listen-endpoints = ["127.0.0.1:$(free_port)"]
graceful-shutdown-timeout = 0
process-stats-period = 1

[log]
directory = "$work/logs"

[health-check]
bind-addr = "127.0.0.1"
port = $(free_port)

[resolver]
url = "https://127.0.0.1:9443/"

[close-connection]
url = "https://127.0.0.1:$port/api/"
polling-period = 1
ca-file = "$work/ca.pem"
EOF

cd "$work"
HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" KESTRUNE_LOG_LEVEL=trace \
  "$KESTRUNE_ROOT/build/asan/kestrune" -c "$work/kestrune.toml" >"$work/gateway.out" 2>&1 &
gateway_pid=$!
log="$work/logs/gateway.log"
wait_for "$log" 30 "Listing session ids to disconnect" 3 || true
wait_for "$log" 5 "Proc stats" 1 || true

echo
echo "== Requests the fake received (the first two)"
sed -n '/^request /,$p' "$work/fake.out" | awk '/^request 2:/ { exit } { print }'

echo
echo "== Gateway: two polls (Close Connection Service lines)"
grep -- "Close Connection Service" "$log" | grep -v "Registering metric" |
  awk '/Listing session ids to disconnect/ { n++ } n >= 1 && n <= 2' || true

echo
echo "== Gateway: one Proc stats line"
grep -m 1 -- "Proc stats" "$log" || echo "(none)"

echo
kill -TERM "$gateway_pid"
status=0
wait "$gateway_pid" || status=$?
gateway_pid=""
echo "exit $status"
