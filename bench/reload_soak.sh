#!/usr/bin/env bash
# Reload soak: a gateway reloaded every few minutes for months must not grow. Starts the
# optimised gateway on a generated configuration with many throttler entries (10k
# `[[gateway.tcp-ip-throttlers]]` by default, the file a reload re-reads whole), sends
# SIGHUP N times, each after the previous reload's completion line, and samples the
# process's resident memory (VmRSS) after the first reload, after the last and at a few
# points between. Prints every sample, the growth per reload over the second half (the
# creep) and the ratio last/first; exits 1 when the ratio is above the limit.
#
# Run by hand (not by CTest):
#   bench/reload_soak.sh [--reloads N] [--entries N] [--limit RATIO] [--binary PATH]
#                        [--preload LIB]
# --binary   a gateway to soak instead of build/release/kestrune (built when missing)
# --preload  an allocator library given to the gateway alone through LD_PRELOAD, to compare
#            allocators without rebuilding (e.g. /usr/lib/x86_64-linux-gnu/libjemalloc.so.2)
# Environment such as GLIBC_TUNABLES=glibc.malloc.arena_max=2 reaches the gateway as is.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

reloads=200
entries=10000
limit=1.5
binary=""
preload=""
while [ $# -gt 0 ]; do
  case "$1" in
    --reloads) reloads="$2"; shift 2 ;;
    --entries) entries="$2"; shift 2 ;;
    --limit) limit="$2"; shift 2 ;;
    --binary) binary="$2"; shift 2 ;;
    --preload) preload="$2"; shift 2 ;;
    *) echo "usage: $0 [--reloads N] [--entries N] [--limit RATIO] [--binary PATH] [--preload LIB]" >&2; exit 2 ;;
  esac
done
if [ "$reloads" -lt 2 ]; then
  echo "--reloads must be at least 2" >&2
  exit 2
fi

if [ -z "$binary" ]; then
  bash "$root/scripts/build.sh" release kestrune >/dev/null
  binary="$root/build/release/kestrune"
fi
binary="$(realpath "$binary")"

work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/logs" "$work/home/.config"
log="$work/logs/gateway.log"

# Two loopback ports that were free when asked.
read -r web_port health_port < <(python3 - <<'PY'
import socket
held = []
for _ in range(2):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    held.append(s)
print(*(s.getsockname()[1] for s in held))
PY
)

config="$work/kestrune.toml"
{
  cat <<EOF
[gateway]
web-listen-endpoints = ["127.0.0.1:${web_port}"]
graceful-shutdown-timeout = 0
tcp-default-ip-throttler-token-bucket-size = 20
tcp-default-ip-throttler-token-generation-rate = 5
EOF
  awk -v n="$entries" 'BEGIN {
    for (i = 0; i < n; i++) {
      printf "\n[[gateway.tcp-ip-throttlers]]\nip = \"10.%d.%d.%d\"\ntoken-bucket-size = %d\ntoken-generation-rate = %d\n",
             int(i / 65536) % 256, int(i / 256) % 256, i % 256, 10 + i % 90, 1 + i % 9
    }
  }'
  cat <<EOF

[log]
directory = "${work}/logs"
level = "info"

[health-check]
bind-addr = "127.0.0.1"
port = ${health_port}

[resolver]
url = "https://127.0.0.1:9443/"
EOF
} >"$config"

# Waits until the text log holds `text` (an extended regular expression) at least `count`
# times; fails when the gateway died, when a reload was refused, or after 120 s.
wait_for() {
  local text="$1" count="$2" deadline=$((SECONDS + 120)) seen
  while true; do
    seen="$(grep -Ec -- "$text" "$log" 2>/dev/null || true)"
    [ "${seen:-0}" -ge "$count" ] && return 0
    if grep -q "Error occurred while handling signal SigHup" "$log" 2>/dev/null; then
      echo "a reload was refused:" >&2
      grep "Error occurred while handling signal SigHup" "$log" >&2
      return 1
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "the gateway ended; stderr:" >&2
      cat "$work/stderr" >&2
      return 1
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "no '$text' x$count within 120 s" >&2
      return 1
    fi
    sleep 0.02
  done
}

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status"; }

(
  cd "$work"
  export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
  unset KESTRUNE_LOG_LEVEL
  if [ -n "$preload" ]; then export LD_PRELOAD="$preload"; fi
  exec "$binary" -c "$config" </dev/null >"$work/stdout" 2>"$work/stderr"
) &
pid=$!
wait_for "Starting TCP health check" 1
started_kb="$(rss_kb)"

# The line the signal task logs when a reload was applied and handed to the services.
done_line="Signal SigHup correc[a-z]* processed and forwarded"
# Samples after the first and the last reload and at eight points between.
declare -A sample_at=([1]=1 ["$reloads"]=1)
for k in 1 2 3 4 5 6 7 8; do sample_at[$((reloads * k / 9))]=1; done

echo "entries=$entries reloads=$reloads binary=$binary${preload:+ preload=$preload}${GLIBC_TUNABLES:+ GLIBC_TUNABLES=$GLIBC_TUNABLES}"
echo "after start-up: VmRSS ${started_kb} kB"
first_kb=""
mid_kb=""
mid_at=$(((reloads + 1) / 2))
began=$SECONDS
for ((i = 1; i <= reloads; i++)); do
  kill -HUP "$pid"
  wait_for "$done_line" "$i"
  if [ "$i" -eq "$mid_at" ]; then mid_kb="$(rss_kb)"; fi
  if [ -n "${sample_at[$i]:-}" ]; then
    kb="$(rss_kb)"
    [ -z "$first_kb" ] && first_kb="$kb"
    printf 'after reload %4d: VmRSS %7d kB\n' "$i" "$kb"
  fi
done
last_kb="$(rss_kb)"

kill -TERM "$pid"
wait "$pid" || true
pid=""

python3 - "$first_kb" "$mid_kb" "$last_kb" "$mid_at" "$reloads" "$limit" "$((SECONDS - began))" <<'PY'
import sys
first, mid, last, mid_at, reloads = (int(v) for v in sys.argv[1:6])
limit, seconds = float(sys.argv[6]), int(sys.argv[7])
ratio = last / first
creep = (last - mid) / max(1, reloads - mid_at)
print(f"{reloads} reloads in {seconds} s; creep over the second half: {creep:.1f} kB per reload")
print(f"VmRSS last/first: {ratio:.3f} (limit {limit})")
sys.exit(0 if ratio <= limit else 1)
PY
