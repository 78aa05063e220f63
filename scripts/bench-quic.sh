#!/usr/bin/env bash
# QUIC side by side on loopback: the reference programs against our endpoint (hallet_peer),
# and the gateway relaying a session against the same peers talking directly; printed as
# medians and ratios ours/reference (higher is better unless said). Not part of CTest.
#
# Usage: scripts/bench-quic.sh [endpoint|relay] [--quick] [--rounds N] [--only GROUPS]
#   endpoint (default)  the seven endpoint figures below
#   relay               the relay figures further below: the gateway between an Orbel client
#                       and server against the same two talking directly
#   --quick             one round with small sizes, a smoke run of the script itself
#   --rounds N          rounds (default 5); each round runs every reference and ours in turn,
#                       the reference first in odd rounds and ours first in even ones
#   --only GROUPS       a comma-separated subset of the runs. endpoint: bulk (the first four
#                       figures), handshakes, datagrams, idle; relay: bulk, datagrams, setups,
#                       idle, trips
#
# The endpoint figures (bar: the ratio a figure must reach; goal: the ratio aimed at):
#   bulk server CPU  512 MiB over one connection, gtlsclient as the client: body bytes per
#                    server CPU-second, gtlsserver vs hallet_peer --h3-bulk          (1.0, 1.2)
#   bulk throughput  the same runs' body bytes per second of the client's wall time (-, 1.2)
#   whole stack      throughput, gtlsclient -> gtlsserver vs hallet_peer --h3-get ->
#                    hallet_peer --h3-bulk                                           (1.0, 1.2)
#   client CPU       download from gtlsserver: bytes per client CPU-second, gtlsclient
#                    vs hallet_peer --h3-get                                         (1.0, 1.2)
#   handshakes/s     ngpeer clients, 8 connections in parallel for 10 s, against
#                    gtlsserver (ALPN h3) vs hallet_peer                             (1.0, 1.2)
#   datagram echo    ngpeer client, 1200-byte DATAGRAMs, 64 in flight, 10 s, against an
#                    ngpeer server vs hallet_peer: echoes per second                 (1.0, 1.2)
#   idle per MiB     a fresh server, 100 then 1100 connections (1 KiB echoed on each, then
#                    idle with keep-alives): connections per MiB of server RSS growth,
#                    ngpeer server vs hallet_peer                                    (1.0, 1.25)
# Handshakes and datagrams also print their server-CPU form (per server CPU-second), so a
# client that bounds both runs cannot hide a server's cost.
#
# Settings alike on both sides: TLS_AES_128_GCM_SHA256 only (the reference and ngpeer by
# their priority strings; hallet_peer offers AES-128-GCM first), ECDSA P-256 certificates,
# CUBIC, no Retry, flow-control windows of 64 MiB (larger than any run's bandwidth-delay
# product). CPU is utime + stime: a server's from /proc/<pid>/stat before and after the run,
# a client's from the rusage its parent reaps (the same counters, read at exit). With at
# least 4 cores each process is pinned to a core of its own (SERVER_CORE, default 1; clients
# from CLIENT_CORE, default 2); with fewer nothing is pinned and only the CPU figures count.
# Environment: KEEP=1 leaves the run's directory (logs) in place; HALLET_SEND_WINDOW=BYTES
# gives hallet_peer's bulk server that send buffer instead of the library's 10 MB (a setting
# the reference has no counterpart of: it reads the body from its file as it sends); JOBS=N
# builds the release programs the script needs with N jobs (default 2: the machine is shared).
# HALLET_PEER=PATH runs that hallet_peer instead of this tree's release one (an earlier build,
# to compare the endpoint figures before and after a change).
#
# The relay figures: the release gateway (Retry off, the fake resolver on loopback routing
# every session to the server) between an orbel_peer client and an orbel_peer server; the
# reference ("direct") is the same client talking to the same server without the gateway.
# A fresh server, and for the relayed side a fresh gateway, for every run; ratio = relayed /
# direct (bar, goal):
#   bulk down/up     one session, 1 GiB on the main stream, server -> client (--source and
#                    --download), then client -> server (--upload into --sink): bytes per
#                    second from the confirmation to the stream's end                (0.85, 0.95)
#   datagram echo    1200-byte DATAGRAMs, 64 in flight, 10 s: echoes per second     (0.8, 0.95)
#   set-ups/s        8 clients in parallel for 10 s, each closing once confirmed (relayed: two
#                    handshakes, the lookup, the request and its confirmation)      (0.5, 0.6)
#   RSS per idle session  the gateway's RSS growth from 100 to 1100 idle confirmed sessions
#                    / 1000, against the endpoint's "idle per MiB" runs of hallet_peer read as
#                    KiB per connection; lower is better here                      (<= 2.2, <= 2)
#   round trips      1 KiB echoes on the main stream, one at a time: the p50 and p99 the
#                    relay adds (relayed minus direct), reported; beside them what a plain
#                    UDP forwarder on the gateway's cores adds (bench/udp_forward_baseline.c):
#                    the two extra loopback hops alone, the floor of any relay on the machine
# Beside them the CPU the gateway spends per GiB, per datagram and per set-up, and the whole
# road's CPU (client, server and gateway) per GiB against the direct pair's, so that a
# machine without cores to pin on still gives a figure. With at least 4 cores the client and
# the server are pinned to a core each (CLIENT_CORE, SERVER_CORE) and the gateway to two
# others (GATEWAY_CORES, default the first two free ones). GATEWAY=PATH runs that gateway
# binary instead of this tree's release one (an earlier build, to compare). PERF=DIR records
# the gateway with `perf record -g` during the first round's relayed bulk, datagram, set-up
# and round-trip runs into DIR, counts its system calls by kind with `perf stat` beside it,
# and prints the top of each profile and of each count.
# Both legs of a relayed session and the direct pair carry one cipher suite, so that the
# figures weigh the relay and not the cipher: RELAY_SUITE=aes128 (the default) holds the
# peers and both sides of the gateway to TLS_AES_128_GCM_SHA256; RELAY_SUITE=chacha20 runs
# the gateway on its default suite list, which puts TLS_CHACHA20_POLY1305_SHA256 first on
# QUIC, and holds the direct pair to that suite too.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
root="$KESTRUNE_ROOT"

command="endpoint"
quick=false
rounds=5
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    endpoint|relay) command="$1" ;;
    --quick) quick=true; rounds=1 ;;
    --rounds) rounds="$2"; shift ;;
    --only) only="$2"; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench-quic.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

gtlsclient="${GTLSCLIENT:-/usr/bin/gtlsclient}"
gtlsserver="${GTLSSERVER:-/usr/sbin/gtlsserver}"
if [ "$command" = endpoint ]; then
  for program in "$gtlsclient" "$gtlsserver"; do
    [ -x "$program" ] || { echo "bench-quic.sh: $program missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
  done
  [ -n "$only" ] || only="bulk,handshakes,datagrams,idle"
  bash "$root/scripts/build.sh" release -j"${JOBS:-2}" hallet_peer ngpeer >/dev/null
else
  [ -n "$only" ] || only="bulk,datagrams,setups,idle,trips"
  bash "$root/scripts/build.sh" release -j"${JOBS:-2}" hallet_peer ngpeer orbel_peer fake_resolver kestrune >/dev/null
fi
tools="$root/build/release/tests/tools"
hallet_peer="${HALLET_PEER:-$tools/hallet_peer}"
ngpeer="$tools/ngpeer"
orbel_peer="$tools/orbel_peer"
fake_resolver="$tools/fake_resolver"
kestrune="${GATEWAY:-$root/build/release/kestrune}"

source "$root/scripts/processes.sh"
make_work_dir

# ---- sizes and settings ---------------------------------------------------------------------

if $quick; then
  bulk_bytes=$((16 << 20)); seconds=2; idle_first=10; idle_more=50
  relay_bytes=$((16 << 20)); trips=200
else
  bulk_bytes=$((512 << 20)); seconds=10; idle_first=100; idle_more=1000
  relay_bytes=$((1 << 30)); trips=2000
fi
window=$((64 << 20))
aes128="NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM"
case "${RELAY_SUITE:-aes128}" in
  aes128) relay_priority="$aes128"; gateway_suites='ciphers-tls = ["TLS13_AES_128_GCM_SHA256"]' ;;
  chacha20) relay_priority="NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+CHACHA20-POLY1305"; gateway_suites="" ;;
  *) echo "bench-quic.sh: RELAY_SUITE must be aes128 or chacha20" >&2; exit 2 ;;
esac
gtls_windows=(--max-data="$window" --max-stream-data-bidi-local="$window" --max-stream-data-bidi-remote="$window"
              --max-window="$window" --max-stream-window="$window")
gtls_quiet=(-q --no-quic-dump --no-http-dump)

cores="$(nproc)"
if [ "$cores" -ge 4 ]; then
  server_core="${SERVER_CORE:-1}"
  client_core="${CLIENT_CORE:-2}"
  second_core=$(( (client_core + 1) % cores ))
  pin_server=(taskset -c "$server_core")
  pin_client=(taskset -c "$client_core")
  client_pin_core="$client_core"
  second_pin_core="$second_core"
  pinning="server on core $server_core, clients on cores $client_core and $second_core"
  # The gateway's two cores: the first two that neither peer holds.
  if [ -z "${GATEWAY_CORES:-}" ]; then
    free_cores=()
    for core in $(seq 0 $((cores - 1))); do
      [ "$core" != "$server_core" ] && [ "$core" != "$client_core" ] && free_cores+=("$core")
    done
    GATEWAY_CORES="${free_cores[0]},${free_cores[1]}"
  fi
  pin_gateway=(taskset -c "$GATEWAY_CORES")
  relay_pinning="client on core $client_core, server on core $server_core, gateway on cores $GATEWAY_CORES"
else
  pin_server=(); pin_client=(); client_pin_core=""; second_pin_core=""; pin_gateway=()
  pinning="NOT pinned: $cores cores (fewer than 4), so only the CPU figures count"
  relay_pinning="NOT pinned: $cores cores (fewer than 4), so only the CPU figures count"
fi

# The reference server's certificate: ECDSA P-256 for localhost and 127.0.0.1 (ours make
# their own of the same kind). Its document root holds the bulk body, sparse.
if [ "$command" = endpoint ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
  mkdir -p "$work/htdocs"
  truncate -s "$bulk_bytes" "$work/htdocs/bulk"
  # Read once, so that no reference run pays for filling the page cache with its zeros.
  cat "$work/htdocs/bulk" >/dev/null
fi

# ---- measuring ------------------------------------------------------------------------------

clock_ticks="$(getconf CLK_TCK)"

# utime + stime of a live process in clock ticks (the fields after the command's name).
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# Runs a command to its end with its output in `log`; prints "wall-seconds cpu-seconds" of
# the process (its rusage as reaped) and fails when the command did.
measure() {
  local log="$1"
  shift
  python3 - "$log" "$@" <<'PY'
import os, sys, time
log, argv = sys.argv[1], sys.argv[2:]
fd = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
start = time.monotonic()
pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, fd, 1), (os.POSIX_SPAWN_DUP2, fd, 2)])
_, status, usage = os.wait4(pid, 0)
print(f"{time.monotonic() - start:.6f} {usage.ru_utime + usage.ru_stime:.6f}")
sys.exit(0 if os.waitstatus_to_exitcode(status) == 0 else 1)
PY
}

# A loopback UDP port nobody holds, and a wait until somebody does.
free_udp_port() {
  python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_udp_port() {
  for _ in $(seq 300); do
    if ! python3 -c "import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).bind(('127.0.0.1', $1))" 2>/dev/null; then
      return 0
    fi
    sleep 0.05
  done
  echo "nothing bound UDP port $1" >&2
  return 1
}

# Starts a server in the background on its core; sets server_pid and server_port.
# start_server NAME: gtls (gtlsserver), ngpeer, hallet (hallet_peer); extra arguments follow.
start_server() {
  local kind="$1" log="$work/$1-server.log"
  shift
  # The background shell truncates the log only when it gets to run: the last run's lines
  # must not be read as this one's.
  rm -f "$log"
  case "$kind" in
    gtls)
      server_port="$(free_udp_port)"
      "${pin_server[@]}" "$gtlsserver" "${gtls_quiet[@]}" --ciphers="$aes128" -d "$work/htdocs" "$@" \
        127.0.0.1 "$server_port" "$work/key.pem" "$work/cert.pem" >"$log" 2>&1 &
      server_pid=$!
      wait_udp_port "$server_port" ;;
    ngpeer|hallet)
      local program="$ngpeer"
      local extra=(--ciphers "$aes128")
      if [ "$kind" = hallet ]; then program="$hallet_peer"; extra=(--window "$window"); fi
      "${pin_server[@]}" "$program" server --listen 127.0.0.1:0 --quiet "${extra[@]}" "$@" >"$log" 2>&1 &
      server_pid=$!
      wait_for "$log" "listening on" 30
      server_port="$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$log" | head -1)" ;;
  esac
  pids+=("$server_pid")
}

stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}

# Each figure's samples, one file per figure and side.
record() { echo "$3" >>"$work/samples.$1.$2"; }

# ---- the runs -------------------------------------------------------------------------------

# One bulk download: server kind (gtls|hallet) and client kind (gtls|hallet). Records bytes per
# server CPU-second, bytes per client CPU-second and bytes per second under `label`.
bulk_run() {
  local label="$1" server="$2" client="$3"
  local before after numbers wall client_cpu server_cpu
  local send_window=()
  [ -n "${HALLET_SEND_WINDOW:-}" ] && send_window=(--send-window "$HALLET_SEND_WINDOW")
  if [ "$server" = gtls ]; then start_server gtls; else start_server hallet --h3-bulk "$bulk_bytes" "${send_window[@]}"; fi
  local url="https://127.0.0.1:$server_port/bulk" log="$work/$label-client.log"
  before="$(cpu_ticks "$server_pid")"
  if [ "$client" = gtls ]; then
    numbers="$(measure "$log" "${pin_client[@]}" "$gtlsclient" "${gtls_quiet[@]}" --exit-on-all-streams-close \
      --ciphers="$aes128" "${gtls_windows[@]}" 127.0.0.1 "$server_port" "$url")"
  else
    numbers="$(measure "$log" "${pin_client[@]}" "$hallet_peer" client --connect "127.0.0.1:$server_port" \
      --window "$window" --h3-get "$url")"
    grep -q "^h3: $bulk_bytes body bytes, FIN" "$log" || { echo "$label: short body" >&2; cat "$log" >&2; return 1; }
  fi
  after="$(cpu_ticks "$server_pid")"
  stop_server
  read -r wall client_cpu <<<"$numbers"
  server_cpu="$(awk -v t=$((after - before)) -v hz="$clock_ticks" 'BEGIN { print t / hz }')"
  record "$label" server_cpu "$(awk -v b="$bulk_bytes" -v c="$server_cpu" 'BEGIN { printf "%.10g\n", (c > 0 ? b / c : 0) }')"
  record "$label" client_cpu "$(awk -v b="$bulk_bytes" -v c="$client_cpu" 'BEGIN { printf "%.10g\n", (c > 0 ? b / c : 0) }')"
  record "$label" throughput "$(awk -v b="$bulk_bytes" -v w="$wall" 'BEGIN { printf "%.10g\n", b / w }')"
}

# An ngpeer client for `seconds` against the started server, then the server stopped.
# Records under LABEL the rate the client printed and the count it printed per server
# CPU-second: rate_run LABEL COUNT-SED RATE-SED CLIENT-OPTIONS...
rate_run() {
  local label="$1" count_pattern="$2" rate_pattern="$3"
  shift 3
  local log="$work/$label-client.log" before after count rate
  before="$(cpu_ticks "$server_pid")"
  measure "$log" "${pin_client[@]}" "$ngpeer" client --connect "127.0.0.1:$server_port" --ciphers "$aes128" \
    --duration "$seconds" "$@" >/dev/null || true
  after="$(cpu_ticks "$server_pid")"
  stop_server
  count="$(sed -n "$count_pattern" "$log")"
  rate="$(sed -n "$rate_pattern" "$log")"
  [ -n "$rate" ] || { echo "$label: no rate printed" >&2; cat "$log" >&2; return 1; }
  record "$label" rate "$rate"
  record "$label" server_cpu "$(awk -v n="$count" -v t=$((after - before)) -v hz="$clock_ticks" \
    'BEGIN { printf "%.10g\n", (t > 0 ? n * hz / t : 0) }')"
}

# Handshakes against a server kind (gtls|hallet), 8 connections in parallel.
handshake_run() {
  if [ "$2" = gtls ]; then start_server gtls; else start_server hallet --alpn h3; fi
  rate_run "$1" 's/^handshakes: \([0-9]*\) done.*/\1/p' 's/^handshakes: .* = \([0-9.]*\)\/s$/\1/p' \
    --alpn h3 --handshakes 0 --parallel 8
}

# DATAGRAM echo against a server kind (ngpeer|hallet).
datagram_run() {
  start_server "$2"
  rate_run "$1" 's/^datagrams \([0-9]*\)\/.*/\1/p' 's/^datagrams [0-9]*\/[0-9]* (\([0-9.]*\)\/s).*/\1/p' \
    --datagrams 0 --dgram-size 1200 --in-flight 64
}

# Starts an ngpeer client in the background on core `core` that opens `count` connections
# and keeps them idle, and waits until they are open; sets idle_pid.
start_idle_client() {
  local log="$1" core_pin="$2" count="$3"
  local pin=()
  [ -n "$core_pin" ] && pin=(taskset -c "$core_pin")
  "${pin[@]}" "$ngpeer" client --connect "127.0.0.1:$server_port" --ciphers "$aes128" \
    --idle-connections "$count" --parallel 100 --duration 600 --time-limit 600 >"$log" 2>&1 &
  idle_pid=$!
  pids+=("$idle_pid")
  wait_for "$log" "idle connections: $count open" 120
}

# Idle connections on a fresh server of a kind (ngpeer|hallet): its RSS with `idle_first`
# connections open, then with `idle_more` more; records connections per MiB of the growth.
idle_run() {
  local label="$1" server="$2" first_pid rss_first rss_more
  start_server "$server"
  start_idle_client "$work/$label-idle-first.log" "$client_pin_core" "$idle_first"
  first_pid="$idle_pid"
  sleep 1
  rss_first="$(rss_kib "$server_pid")"
  start_idle_client "$work/$label-idle-more.log" "$second_pin_core" "$idle_more"
  # A few keep-alive rounds, so that what idle connections settle at is what is measured.
  sleep 2
  rss_more="$(rss_kib "$server_pid")"
  kill "$first_pid" "$idle_pid" 2>/dev/null || true
  wait "$first_pid" "$idle_pid" 2>/dev/null || true
  stop_server
  record "$label" per_mib "$(awk -v n="$idle_more" -v a="$rss_first" -v b="$rss_more" \
    'BEGIN { d = (b - a) / 1024; printf "%.10g\n", (d > 0 ? n / d : n * 1024) }')"
  record "$label" kib_per "$(awk -v n="$idle_more" -v a="$rss_first" -v b="$rss_more" \
    'BEGIN { printf "%.10g\n", (b - a) / n }')"
}

# ---- the relay runs -------------------------------------------------------------------------

# The orbel_peer server listens on one port for the whole run, so that the resolver, started
# once, routes every session there.
peer_port=""
resolver_port=""

start_resolver() {
  local log="$work/resolver.log"
  peer_port="$(free_udp_port)"
  "$fake_resolver" --session '*' --host 127.0.0.1 --port "$peer_port" --ca-out "$work/resolver-ca.pem" >"$log" 2>&1 &
  pids+=($!)
  wait_for "$log" "listening on 127.0.0.1:" 30
  resolver_port="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log" | head -1)"
}

# A fresh orbel_peer server on its core with `peer_flags`; sets peer_pid. Its certificate,
# fresh too, is what the gateway trusts.
start_peer() {
  local log="$work/$1-server.log"
  rm -f "$log" "$work/peer.pem"
  "${pin_server[@]}" "$orbel_peer" --role server --listen "127.0.0.1:$peer_port" --quiet --ciphers "$relay_priority" \
    --cert-out "$work/peer.pem" "${peer_flags[@]}" >"$log" 2>&1 &
  peer_pid=$!
  pids+=("$peer_pid")
  wait_for "$log" "certificate $work/peer.pem" 30
}

# A fresh release gateway on its cores: QUIC on an ephemeral loopback port, Retry off, limits
# above anything a run reaches, the resolver and the server's certificate; sets gateway_pid
# and gateway_port.
gateway_count=0
start_gateway() {
  gateway_count=$((gateway_count + 1))
  local dir="$work/gateway-$gateway_count"
  mkdir -p "$dir/logs" "$dir/home"
  cat >"$dir/kestrune.toml" <<CONFIG
[gateway]
quic-listen-endpoints = ["127.0.0.1:0"]
quic-use-retry = false
quic-max-connections = 10000
quic-throttler-token-bucket-size = 100000
quic-throttler-token-generation-rate = 100000
graceful-shutdown-timeout = 1
$gateway_suites

[resolver]
url = "https://127.0.0.1:$resolver_port/"
ca-file = "$work/resolver-ca.pem"

[orbel]
ca-file = "$work/peer.pem"
$gateway_suites

[log]
directory = "$dir/logs"
CONFIG
  HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" "${pin_gateway[@]}" "$kestrune" -c "$dir/kestrune.toml" \
    >"$dir/stdout.log" 2>&1 &
  gateway_pid=$!
  pids+=("$gateway_pid")
  gateway_log="$dir/logs/gateway.log"
  wait_for "$gateway_log" "QUIC: Listening on '127.0.0.1:" 60 || { cat "$dir/stdout.log" >&2; return 1; }
  gateway_port="$(sed -n "s/.*QUIC: Listening on '127\.0\.0\.1:\([0-9]*\)'.*/\1/p" "$gateway_log" | head -1)"
}

stop_process() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# `perf record -g` of the gateway while the run goes on, when PERF names a directory and this
# is the first round; perf_pid stays empty otherwise.
perf_pid=""
start_perf() {
  perf_pid=""
  if [ -z "${PERF:-}" ] || [ "$round" != 1 ]; then return 0; fi
  case "$1" in *bulk* | *datagrams* | *setups* | *trips*) ;; *) return 0 ;; esac
  mkdir -p "$PERF"
  perf record -F 999 -g -o "$PERF/kestrune-$1.data" -p "$gateway_pid" >"$work/perf-$1.log" 2>&1 &
  perf_pid=$!
  perf stat -e 'syscalls:sys_enter_*' -x, -o "$PERF/kestrune-$1.syscalls" -p "$gateway_pid" \
    >"$work/perf-stat-$1.log" 2>&1 &
  perf_stat_pid=$!
}
stop_perf() {
  [ -n "$perf_pid" ] || return 0
  kill -INT "$perf_pid" "$perf_stat_pid" 2>/dev/null || true
  wait "$perf_pid" "$perf_stat_pid" 2>/dev/null || true
  perf_pid=""
}

# The floor of the relayed round trips: bench/udp_forward_baseline.c on the gateway's cores,
# between the same client and server; sets forwarder_pid and forwarder_port.
start_forwarder() {
  local log="$work/forwarder.log"
  [ -x "$work/udp_forward" ] || cc -O2 -o "$work/udp_forward" "$root/bench/udp_forward_baseline.c"
  forwarder_port="$(free_udp_port)"
  rm -f "$log"
  "${pin_gateway[@]}" "$work/udp_forward" "$forwarder_port" "$peer_port" >"$log" 2>&1 &
  forwarder_pid=$!
  pids+=("$forwarder_pid")
  wait_for "$log" ready 30
}

# One run of the orbel_peer client (on its core, its output in LABEL-client.log) against a
# fresh server (`peer_flags`) and, on the relayed side, a fresh gateway between them:
# pair_run SIDE LABEL CLIENT-FLAGS..., SIDE direct|forwarded|relayed. Sets run_cpu (client + server +
# gateway CPU-seconds during the client's run) and gateway_cpu.
pair_run() {
  local side="$1" label="$2"
  shift 2
  local log="$work/$label-client.log" target numbers wall client_cpu
  local server_before server_after gateway_before=0 gateway_after=0 status=0
  start_peer "$label"
  target="$peer_port"
  if [ "$side" = forwarded ]; then
    start_forwarder
    target="$forwarder_port"
  fi
  if [ "$side" = relayed ]; then
    start_gateway
    target="$gateway_port"
    start_perf "$label"
    gateway_before="$(cpu_ticks "$gateway_pid")"
  fi
  server_before="$(cpu_ticks "$peer_pid")"
  numbers="$(measure "$log" "${pin_client[@]}" "$orbel_peer" --role client --connect "127.0.0.1:$target" \
    --ciphers "$relay_priority" --no-verify --await-close 0 "$@")" || status=$?
  server_after="$(cpu_ticks "$peer_pid")"
  [ "$side" = forwarded ] && stop_process "$forwarder_pid"
  if [ "$side" = relayed ]; then
    gateway_after="$(cpu_ticks "$gateway_pid")"
    stop_perf
    stop_process "$gateway_pid"
  fi
  stop_process "$peer_pid"
  if [ "$status" != 0 ]; then
    echo "$label: the client failed (exit status $status)" >&2
    tail -n 20 "$log" >&2
    return 1
  fi
  read -r wall client_cpu <<<"$numbers"
  gateway_cpu="$(awk -v t=$((gateway_after - gateway_before)) -v hz="$clock_ticks" 'BEGIN { print t / hz }')"
  run_cpu="$(awk -v c="$client_cpu" -v t=$((server_after - server_before + gateway_after - gateway_before)) \
    -v hz="$clock_ticks" 'BEGIN { print c + t / hz }')"
}

# A number the client of run LABEL printed, found by a sed pattern: client_value LABEL PATTERN.
client_value() {
  local value
  value="$(sed -n "$2" "$work/$1-client.log" | tail -1)"
  [ -n "$value" ] || { echo "$1: the client printed no figure" >&2; tail -n 20 "$work/$1-client.log" >&2; return 1; }
  echo "$value"
}

# A field of the client's "rate:" line.
rate_of() { client_value "$1" "s/^rate: .*$2=\([0-9.]*\).*/\1/p"; }

# Bulk on the main stream in a DIRECTION (down|up) for a side (direct|relayed).
relay_bulk_run() {
  local side="$1" direction="$2" label="${1}_bulk_$2"
  if [ "$direction" = down ]; then
    peer_flags=(--source "$relay_bytes")
    pair_run "$side" "$label" --download "$relay_bytes"
  else
    peer_flags=(--sink)
    pair_run "$side" "$label" --upload "$relay_bytes"
  fi
  record "$label" throughput "$(rate_of "$label" bytes_per_s)"
  record "$label" cpu_per_gib "$(awk -v c="$run_cpu" -v b="$relay_bytes" 'BEGIN { printf "%.10g\n", c * 2^30 / b }')"
  record "$label" gateway_per_gib "$(awk -v c="$gateway_cpu" -v b="$relay_bytes" \
    'BEGIN { printf "%.10g\n", c * 2^30 / b }')"
}

relay_datagram_run() {
  local side="$1" label="${1}_datagrams" echoes
  peer_flags=()
  pair_run "$side" "$label" --datagrams 0 --duration "$seconds" --dgram-size 1200 --in-flight 64
  record "$label" rate "$(rate_of "$label" datagram_echoes_per_s)"
  echoes="$(client_value "$label" 's/^datagrams \([0-9]*\)\/.*/\1/p')"
  # Each echo crosses the gateway twice.
  record "$label" gateway_us "$(awk -v c="$gateway_cpu" -v n="$echoes" 'BEGIN { printf "%.10g\n", (n > 0 ? c * 1e6 / n : 0) }')"
}

relay_setup_run() {
  local side="$1" label="${1}_setups" done_count
  peer_flags=()
  pair_run "$side" "$label" --setups 0 --parallel 8 --duration "$seconds"
  record "$label" rate "$(rate_of "$label" setups_per_s)"
  done_count="$(client_value "$label" 's/^setups: \([0-9]*\) done.*/\1/p')"
  record "$label" gateway_us "$(awk -v c="$gateway_cpu" -v n="$done_count" 'BEGIN { printf "%.10g\n", (n > 0 ? c * 1e6 / n : 0) }')"
}

relay_trip_run() {
  local side="$1" label="${1}_trips"
  peer_flags=()
  pair_run "$side" "$label" --round-trips "$trips"
  record "$label" p50 "$(client_value "$label" 's/^round trips: .* p50 \([0-9.]*\) us.*/\1/p')"
  record "$label" p99 "$(client_value "$label" 's/^round trips: .* p99 \([0-9.]*\) us.*/\1/p')"
}

# Starts an orbel_peer client in the background on the client's core that holds `count` idle
# sessions through the gateway, and waits until they are confirmed; sets idle_pid.
start_idle_sessions() {
  local log="$1" count="$2"
  "${pin_client[@]}" "$orbel_peer" --role client --connect "127.0.0.1:$gateway_port" --idle-sessions "$count" \
    --ciphers "$relay_priority" --parallel 100 --duration 600 >"$log" 2>&1 &
  idle_pid=$!
  pids+=("$idle_pid")
  wait_for "$log" "idle sessions: $count open" 180
}

# The gateway's RSS with `idle_first` relayed sessions open, then with `idle_more` more: KiB
# per session of the growth (each session is two connections: the client's leg and the
# server's).
relay_idle_run() {
  local label="relayed_idle" first_pid rss_first rss_more
  peer_flags=()
  start_peer "$label"
  start_gateway
  start_idle_sessions "$work/$label-first.log" "$idle_first"
  first_pid="$idle_pid"
  sleep 1
  rss_first="$(rss_kib "$gateway_pid")"
  start_idle_sessions "$work/$label-more.log" "$idle_more"
  # A few keep-alive rounds, as for the endpoint's idle connections.
  sleep 2
  rss_more="$(rss_kib "$gateway_pid")"
  stop_process "$first_pid"
  stop_process "$idle_pid"
  stop_process "$gateway_pid"
  stop_process "$peer_pid"
  record "$label" kib_per "$(awk -v n="$idle_more" -v a="$rss_first" -v b="$rss_more" \
    'BEGIN { printf "%.10g\n", (b - a) / n }')"
}

selected() { [[ ",$only," == *",$1,"* ]]; }

relay_round() {
  local first second
  if [ $(( $1 % 2 )) -eq 1 ]; then first=direct; second=relayed; else first=relayed; second=direct; fi
  for side in "$first" "$second"; do
    selected bulk || break
    relay_bulk_run "$side" down
    relay_bulk_run "$side" up
  done
  for side in "$first" "$second"; do
    selected datagrams || break
    relay_datagram_run "$side"
  done
  for side in "$first" "$second"; do
    selected setups || break
    relay_setup_run "$side"
  done
  for side in "$first" forwarded "$second"; do
    selected trips || break
    relay_trip_run "$side"
  done
  # The idle figure's reference is the endpoint's own: hallet_peer's idle connections.
  for side in "$first" "$second"; do
    selected idle || break
    if [ "$side" = direct ]; then idle_run ours_idle hallet; else relay_idle_run; fi
  done
}

endpoint_round() {
  local first second
  if [ $(( $1 % 2 )) -eq 1 ]; then first=ref; second=ours; else first=ours; second=ref; fi
  for side in "$first" "$second"; do
    selected bulk || break
    if [ "$side" = ref ]; then
      bulk_run ref_bulk gtls gtls
    else
      bulk_run ours_bulk hallet gtls
      bulk_run ours_stack hallet hallet
      bulk_run ours_client gtls hallet
    fi
  done
  for side in "$first" "$second"; do
    selected handshakes || break
    if [ "$side" = ref ]; then handshake_run ref_handshakes gtls; else handshake_run ours_handshakes hallet; fi
  done
  for side in "$first" "$second"; do
    selected datagrams || break
    if [ "$side" = ref ]; then datagram_run ref_datagrams ngpeer; else datagram_run ours_datagrams hallet; fi
  done
  for side in "$first" "$second"; do
    selected idle || break
    if [ "$side" = ref ]; then idle_run ref_idle ngpeer; else idle_run ours_idle hallet; fi
  done
}

# ---- the table ------------------------------------------------------------------------------

median() { sort -g "$work/samples.$1.$2" | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# figure NAME UNIT-SCALE UNIT REF-LABEL OURS-LABEL METRIC BAR GOAL [lower]
# With "lower" a smaller ratio is the better one (bar and goal are upper bounds).
figure() {
  local name="$1" scale="$2" unit="$3" ref="$4" ours="$5" metric="$6" bar="$7" goal="$8" lower="${9:-}"
  [ -s "$work/samples.$ref.$metric" ] && [ -s "$work/samples.$ours.$metric" ] || return 0
  awk -v n="$name" -v s="$scale" -v u="$unit" -v r="$(median "$ref" "$metric")" -v o="$(median "$ours" "$metric")" \
      -v bar="$bar" -v goal="$goal" -v lower="$lower" 'BEGIN {
    ratio = r > 0 ? o / r : 0
    sign = lower == "lower" ? -1 : 1
    reached = bar != "-" && sign * ratio >= sign * bar
    verdict = bar == "-" ? "reported" : (reached ? "ok" : "SHORT OF BAR")
    if (reached && sign * ratio < sign * goal) verdict = "ok, short of goal"
    if (goal != "-" && sign * ratio >= sign * goal) verdict = "goal met"
    if (bar == "-" && goal == "-") verdict = "reported"
    printf "%-28s %12.1f %12.1f %-12s %6.2fx  %4s %5s  %s\n", n, r / s, o / s, u, ratio, bar, goal, verdict }'
}

# What the relayed side adds to a direct figure: added NAME UNIT METRIC DIRECT-LABEL RELAYED-LABEL
added() {
  local name="$1" unit="$2" metric="$3" ref="$4" ours="$5"
  [ -s "$work/samples.$ref.$metric" ] && [ -s "$work/samples.$ours.$metric" ] || return 0
  awk -v n="$name" -v u="$unit" -v r="$(median "$ref" "$metric")" -v o="$(median "$ours" "$metric")" 'BEGIN {
    printf "%-28s %12.1f %12.1f %-12s %+7.1f  %4s %5s  %s\n", n, r, o, u, o - r, "-", "-", "reported (added)" }'
}

# One of the relayed side's own figures, with no direct counterpart: own NAME UNIT LABEL METRIC
own() {
  [ -s "$work/samples.$3.$4" ] || return 0
  printf '%-28s %12s %12.1f %-12s\n' "$1" "" "$(median "$3" "$4")" "$2"
}

endpoint_table() {
  printf '%-28s %12s %12s %-12s %7s  %4s %5s  %s\n' figure reference ours unit ratio bar goal verdict
  figure "bulk: bytes/server CPU-s" 1048576 MiB/cpu-s ref_bulk ours_bulk server_cpu 1.0 1.2
  figure "bulk: throughput" 1048576 MiB/s ref_bulk ours_bulk throughput - 1.2
  figure "whole stack: throughput" 1048576 MiB/s ref_bulk ours_stack throughput 1.0 1.2
  figure "client: bytes/client CPU-s" 1048576 MiB/cpu-s ref_bulk ours_client client_cpu 1.0 1.2
  figure "handshakes/s" 1 1/s ref_handshakes ours_handshakes rate 1.0 1.2
  figure "  per server CPU-s" 1 1/cpu-s ref_handshakes ours_handshakes server_cpu - 1.2
  figure "datagram echoes/s" 1 1/s ref_datagrams ours_datagrams rate 1.0 1.2
  figure "  per server CPU-s" 1 1/cpu-s ref_datagrams ours_datagrams server_cpu - 1.2
  figure "idle connections per MiB" 1 conn/MiB ref_idle ours_idle per_mib 1.0 1.25
}

relay_table() {
  printf '%-28s %12s %12s %-12s %7s  %4s %5s  %s\n' figure direct relayed unit ratio bar goal verdict
  figure "bulk down: throughput" 1048576 MiB/s direct_bulk_down relayed_bulk_down throughput 0.85 0.95
  figure "bulk up: throughput" 1048576 MiB/s direct_bulk_up relayed_bulk_up throughput 0.85 0.95
  figure "datagram echoes/s" 1 1/s direct_datagrams relayed_datagrams rate 0.8 0.95
  figure "set-ups/s" 1 1/s direct_setups relayed_setups rate 0.5 0.6
  printf '%-28s %12s %12s\n' "" "hallet_peer" "gateway"
  figure "RSS per idle session" 1 KiB ours_idle relayed_idle kib_per 2.2 2 lower
  added "round trip p50" us p50 direct_trips relayed_trips
  added "round trip p99" us p99 direct_trips relayed_trips
  added "  plain forwarder p50" us p50 direct_trips forwarded_trips
  added "  plain forwarder p99" us p99 direct_trips forwarded_trips
  echo
  echo "CPU (whole road: client + server, and the gateway when relayed; lower is better)"
  figure "bulk down: CPU-s per GiB" 1 cpu-s/GiB direct_bulk_down relayed_bulk_down cpu_per_gib - - lower
  figure "bulk up: CPU-s per GiB" 1 cpu-s/GiB direct_bulk_up relayed_bulk_up cpu_per_gib - - lower
  echo "the gateway's own CPU"
  own "bulk down: per GiB" cpu-s/GiB relayed_bulk_down gateway_per_gib
  own "bulk up: per GiB" cpu-s/GiB relayed_bulk_up gateway_per_gib
  own "per datagram echo" cpu-us relayed_datagrams gateway_us
  own "per set-up" cpu-us relayed_setups gateway_us
}

# The top of each profile PERF recorded: the symbols by their own share of the samples.
perf_summary() {
  [ -n "${PERF:-}" ] || return 0
  for data in "$PERF"/kestrune-*.data; do
    [ -s "$data" ] || continue
    echo
    echo "perf: $data (top symbols by self time, then the share of each object)"
    # Through a file: perf pads its columns to the terminal's width when writing to a pipe,
    # and a pipe cut short by `head` would fail the script. Only the columns asked for (the
    # default ones end each line with padding and empty fields), sorted here by share.
    perf report -i "$data" --stdio --no-children -g none -F overhead,dso,sym --percent-limit 0.5 \
      >"$work/perf-report.txt" 2>/dev/null || true
    grep -v '^#' "$work/perf-report.txt" | grep -v '^$' | sed -E 's/[[:space:]]+$//' | sort -rn | head -n 10 |
      cut -c1-160 || true
    perf report -i "$data" --stdio --no-children -g none -F overhead,dso --percent-limit 2 \
      >"$work/perf-report.txt" 2>/dev/null || true
    grep -v '^#' "$work/perf-report.txt" | grep -v '^$' | sed -E 's/[[:space:]]+$//' || true
    local counts="${data%.data}.syscalls"
    if [ -s "$counts" ]; then
      echo "system calls of the gateway during the run, by kind (the most frequent):"
      awk -F, '$1 ~ /^[0-9]+$/ && $1 > 0 { sub(/^syscalls:sys_enter_/, "", $3); total += $1; print $1, $3 }
        END { print total, "(all)" }' "$counts" | sort -rn | head -n 12 || true
    fi
  done
}

case "$command" in
  endpoint)
    echo "bench-quic endpoint: $rounds round(s), bulk $((bulk_bytes >> 20)) MiB, ${seconds} s runs," \
      "idle $idle_first -> $((idle_first + idle_more)); $pinning"
    echo "load before: $(uptime)"
    for round in $(seq "$rounds"); do
      endpoint_round "$round"
      echo "round $round done ($(date -u +%H:%M:%S), load$(uptime | sed 's/.*load average//'))"
    done
    echo "medians of $rounds round(s); ratio = ours / reference, higher is better"
    endpoint_table ;;
  relay)
    echo "bench-quic relay: $rounds round(s), bulk $((relay_bytes >> 20)) MiB, ${seconds} s runs," \
      "idle $idle_first -> $((idle_first + idle_more)), $trips round trips; suite ${RELAY_SUITE:-aes128}; $relay_pinning"
    echo "load before: $(uptime)"
    start_resolver
    for round in $(seq "$rounds"); do
      relay_round "$round"
      echo "round $round done ($(date -u +%H:%M:%S), load$(uptime | sed 's/.*load average//'))"
    done
    echo "medians of $rounds round(s); ratio = relayed / direct"
    relay_table
    perf_summary ;;
esac
