#!/usr/bin/env bash
# The WebSocket relay side by side: the gateway (PROXY v2 off), HAProxy (mode http) and
# nginx, each pinned to one core, in front of the same loopback server, with TLS on both
# legs (one ECDSA P-256 certificate). The load client, the server and the resolver run on
# other cores. Prints a table of absolute figures and the ratios gateway/HAProxy and
# gateway/nginx:
#   (a) added round-trip time of 64-byte binary messages on one session, p50 and p99:
#       through the proxy minus straight to the server (20k round trips after 1k warm-up);
#   (b) bulk: 64 KiB binary messages, 32 in flight, 10 s per direction, MB/s;
#   (c) resident memory per idle TLS session: a fresh process, 2000 sessions.
# Five runs of (a) and (b); medians are reported.
#
#   [GATEWAY_CORE=<cpu>] [PEER_CORES=<cpus>] [SERVER_CORE=<cpus>] [CLIENT_CORES=<cpus>] [RESOLVER_CORE=<cpus>] \
#   bash bench/ws_relay/run.sh [--smoke] [--tree <build dir>] [--runs <n>]
#
# --smoke: one short run of every step, no targets (CI keeps the script working with it).
# --tree: where kestrune, fake_resolver and ws_load are (default build/release, built here;
# a given tree must hold them already). Installs nginx when missing.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$root/scripts/env.sh"

smoke=false
tree=""
runs=5
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=true; runs=1 ;;
    --tree) tree="$2"; shift ;;
    --runs) runs="$2"; shift ;;
    *) echo "usage: $0 [--smoke] [--tree <build dir>] [--runs <n>]" >&2; exit 2 ;;
  esac
  shift
done

if [ -z "$tree" ]; then
  bash "$root/scripts/build.sh" release kestrune fake_resolver ws_load >/dev/null
  tree="$root/build/release"
fi
gateway_bin="$tree/kestrune"
resolver_bin="$tree/tests/tools/fake_resolver"
load_bin="$tree/bench/ws_load"
for program in "$gateway_bin" "$resolver_bin" "$load_bin"; do
  [ -x "$program" ] || { echo "missing $program" >&2; exit 2; }
done
# A full run installs a missing proxy; a smoke run leaves its column out instead, so CI
# needs neither.
if ! $smoke && { ! command -v nginx >/dev/null || ! command -v haproxy >/dev/null; }; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  # No service may start: the proxies run in the foreground below.
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee /usr/sbin/policy-rc.d >/dev/null
  "${sudo_cmd[@]}" chmod 755 /usr/sbin/policy-rc.d
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends nginx haproxy
  "${sudo_cmd[@]}" rm -f /usr/sbin/policy-rc.d
fi

if $smoke; then
  # Enough to run each step once: the figures of a smoke run are not compared.
  rtt_count=50; rtt_warmup=10; bulk_seconds=0.2; idle_sessions=5
else
  rtt_count=20000; rtt_warmup=1000; bulk_seconds=10; idle_sessions=2000
fi
# 2000 sessions hold about 4000 descriptors in each proxy.
ulimit -n "$(ulimit -Hn)"

# Cores: the proxy alone on one, the server, the resolver and the client on others. Each
# can be given (taskset's list form), so that a run keeps off cores another measurement
# uses: GATEWAY_CORE, PEER_CORES (HAProxy and nginx; by default the gateway's, so that each
# proxy meets the same core), SERVER_CORE, CLIENT_CORES, RESOLVER_CORE; e.g.
# GATEWAY_CORE=5 SERVER_CORE=6 CLIENT_CORES=7 RESOLVER_CORE=4.
cores=$(nproc)
if [ "$cores" -ge 4 ]; then
  proxy_core=1; server_core=2; client_core=3; resolver_core=0
else
  proxy_core=0; server_core=0; client_core=0; resolver_core=0
  $smoke || echo "warning: fewer than 4 cores, the processes share them" >&2
fi
proxy_core="${GATEWAY_CORE:-$proxy_core}"
peer_core="${PEER_CORES:-$proxy_core}"
server_core="${SERVER_CORE:-$server_core}"
client_core="${CLIENT_CORES:-$client_core}"
resolver_core="${RESOLVER_CORE:-$resolver_core}"

work="$(mktemp -d "${TMPDIR:-/tmp}/ws_relay.XXXXXX")"
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
cat "$work/cert.pem" "$work/key.pem" >"$work/combined.pem"
chmod 644 "$work/cert.pem"
chmod 600 "$work/key.pem" "$work/combined.pem"  # the gateway refuses a key others may read

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# The waits below look again every tenth of a second: each look starts programs, and a
# sanitizer build takes seconds to start, so a shorter pause cost more than what it waits for.
pause=0.1
# Waits (bounded) until something listens on the port.
wait_listen() {
  local port=$1 i
  for i in $(seq 1 100); do
    ss -Hltn "sport = :$port" | grep -q . && return 0
    sleep "$pause"
  done
  echo "nothing listens on $port" >&2
  return 1
}
# The resident memory of a process and its children, in KiB.
rss_kib() {
  local pid=$1 total=0 child
  total=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  for child in $(pgrep -P "$pid" || true); do
    total=$((total + $(awk '/^VmRSS:/ {print $2}' "/proc/$child/status")))
  done
  echo "$total"
}
start() {  # start <name> <core> <command...>: runs it in the background, pinned, its pid in $started
  local name=$1 core=$2
  shift 2
  taskset -c "$core" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  started=$!
  pids+=("$started")
}
stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
announced_port() {  # the port a program printed as "listening on 127.0.0.1:<port>"
  local file=$1 i
  for i in $(seq 1 100); do
    if grep -q "^listening on 127.0.0.1:" "$file"; then
      sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$file" | head -1
      return 0
    fi
    sleep "$pause"
  done
  echo "no port announced in $file" >&2
  return 1
}

# The server and the resolver every path shares.
start server "$server_core" "$load_bin" serve --cert "$work/cert.pem" --key "$work/key.pem"
server_port=$(announced_port "$work/server.out")
start resolver "$resolver_core" "$resolver_bin" --session '*' --port "$server_port" --path /ws --ca-out "$work/resolver-ca.pem"
resolver_port=$(announced_port "$work/resolver.out")

start_gateway() {
  local port=$1 dir="$work/gateway"
  rm -rf "$dir"
  mkdir -p "$dir/logs" "$dir/home"
  cat >"$dir/kestrune.toml" <<EOF
[gateway]
web-listen-endpoints = ["127.0.0.1:$port"]
cert-file = "$work/cert.pem"
cert-key-file = "$work/key.pem"
tcp-max-connections = 100000
tcp-throttler-token-bucket-size = 100000
tcp-throttler-token-generation-rate = 100000
tcp-default-ip-throttler-token-bucket-size = 100000
tcp-default-ip-throttler-token-generation-rate = 100000
graceful-shutdown-timeout = 0
[log]
directory = "$dir/logs"
level = "warn"
[resolver]
url = "https://127.0.0.1:$resolver_port/"
ca-file = "$work/resolver-ca.pem"
[orbel]
ca-file = "$work/cert.pem"
EOF
  HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" start gateway "$proxy_core" "$gateway_bin" -c "$dir/kestrune.toml"
  wait_listen "$port"
}
start_haproxy() {
  local port=$1
  cat >"$work/haproxy.cfg" <<EOF
global
    nbthread 1
    maxconn 8000
    ssl-server-verify none
defaults
    mode http
    timeout connect 5s
    timeout client 1h
    timeout server 1h
    timeout tunnel 1h
frontend relay
    bind 127.0.0.1:$port ssl crt $work/combined.pem
    default_backend server
backend server
    server fake 127.0.0.1:$server_port ssl verify none
EOF
  start haproxy "$peer_core" haproxy -db -f "$work/haproxy.cfg"
  wait_listen "$port"
}
start_nginx() {
  local port=$1 dir="$work/nginx"
  rm -rf "$dir"
  mkdir -p "$dir"
  chmod 777 "$dir"
  cat >"$dir/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 20000; }
http {
    access_log off;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    server {
        listen 127.0.0.1:$port ssl;
        ssl_certificate $work/cert.pem;
        ssl_certificate_key $work/key.pem;
        location / {
            proxy_pass https://127.0.0.1:$server_port;
            proxy_http_version 1.1;
            proxy_set_header Upgrade \$http_upgrade;
            proxy_set_header Connection "upgrade";
            proxy_read_timeout 1h;
            proxy_send_timeout 1h;
        }
    }
}
EOF
  start nginx "$peer_core" nginx -c "$dir/nginx.conf" -p "$dir"
  wait_listen "$port"
}

load() { taskset -c "$client_core" "$load_bin" "$@"; }
median() { sort -g | awk '{v[NR]=$1} END {if (NR == 0) print "nan"; else if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }

declare -A p50 p99 up down rss
for path in direct haproxy nginx gateway; do  # "-" where a column is left out
  p50[$path]=-; p99[$path]=-; up[$path]=-; down[$path]=-; rss[$path]=-
done
measure_path() {  # measure_path <name> <port>
  local name=$1 port=$2 i line p50s="" p99s="" ups="" downs=""
  for i in $(seq 1 "$runs"); do
    line=$(load rtt --port "$port" --count "$rtt_count" --warmup "$rtt_warmup")
    p50s+="$(awk '{print $3}' <<<"$line")"$'\n'
    p99s+="$(awk '{print $5}' <<<"$line")"$'\n'
    ups+="$(load bulk --port "$port" --direction up --seconds "$bulk_seconds" | awk '{print $2}')"$'\n'
    downs+="$(load bulk --port "$port" --direction down --seconds "$bulk_seconds" | awk '{print $2}')"$'\n'
  done
  p50[$name]=$(median <<<"${p50s%$'\n'}")
  p99[$name]=$(median <<<"${p99s%$'\n'}")
  up[$name]=$(median <<<"${ups%$'\n'}")
  down[$name]=$(median <<<"${downs%$'\n'}")
}
# Memory per idle session, in a fresh process: RSS before, then with the sessions open.
measure_idle() {  # measure_idle <name> <pid> <port>
  local name=$1 pid=$2 port=$3 before after fifo="$work/idle.in"
  before=$(rss_kib "$pid")
  rm -f "$fifo"
  mkfifo "$fifo"
  load idle --port "$port" --sessions "$idle_sessions" <"$fifo" >"$work/idle.out" &
  local client=$!
  exec 9>"$fifo"
  local i
  for i in $(seq 1 600); do
    grep -q "sessions open" "$work/idle.out" && break
    kill -0 "$client" 2>/dev/null || { echo "idle client failed on $name" >&2; exec 9>&-; return 1; }
    sleep "$pause"
  done
  after=$(rss_kib "$pid")
  exec 9>&-
  wait "$client" || true
  rss[$name]=$(awk -v b="$before" -v a="$after" -v n="$idle_sessions" 'BEGIN {printf "%.1f", (a - b) / n}')
}

for path in direct haproxy nginx gateway; do
  echo "== $path" >&2
  if { [ "$path" = haproxy ] || [ "$path" = nginx ]; } && ! command -v "$path" >/dev/null; then
    echo "$path is not installed: its column is left out" >&2
    continue
  fi
  case "$path" in
    direct) measure_path direct "$server_port"; continue ;;
    haproxy) port=$(free_port); start_haproxy "$port" ;;
    nginx) port=$(free_port); start_nginx "$port" ;;
    gateway) port=$(free_port); start_gateway "$port" ;;
  esac
  pid=$started
  measure_idle "$path" "$pid" "$port"
  measure_path "$path" "$port"
  stop "$pid"
done

added() {
  if [ "$1" = - ] || [ "$2" = - ]; then echo -; return; fi
  awk -v p="$1" -v d="$2" 'BEGIN {printf "%.1f", p - d}'
}
ratio() {
  if [ "$1" = - ] || [ "$2" = - ]; then echo -; return; fi
  awk -v a="$1" -v b="$2" 'BEGIN {if (b == 0) print "n/a"; else printf "%.2f", a / b}'
}
declare -A add50 add99
for path in haproxy nginx gateway; do
  add50[$path]=$(added "${p50[$path]}" "${p50[direct]}")
  add99[$path]=$(added "${p99[$path]}" "${p99[direct]}")
done

printf '\nWebSocket relay, %s run(s), medians (bulk in MB/s, round trips in us, idle RSS in KiB/session)\n' "$runs"
printf '%-9s %10s %10s %12s %12s %10s %10s %10s\n' path rtt_p50 rtt_p99 added_p50 added_p99 bulk_up bulk_down idle_rss
printf '%-9s %10s %10s %12s %12s %10s %10s %10s\n' direct "${p50[direct]}" "${p99[direct]}" - - "${up[direct]}" "${down[direct]}" -
for path in haproxy nginx gateway; do
  printf '%-9s %10s %10s %12s %12s %10s %10s %10s\n' "$path" "${p50[$path]}" "${p99[$path]}" "${add50[$path]}" \
    "${add99[$path]}" "${up[$path]}" "${down[$path]}" "${rss[$path]}"
done
printf '\n%-22s %15s %15s %s\n' ratio gateway/haproxy gateway/nginx target
row() {  # row <label> <gateway> <haproxy> <nginx> <target text>
  printf '%-22s %15s %15s %s\n' "$1" "$(ratio "$2" "$3")" "$(ratio "$2" "$4")" "$5"
}
row "added p50" "${add50[gateway]}" "${add50[haproxy]}" "${add50[nginx]}" "<= 0.8 both"
row "added p99" "${add99[gateway]}" "${add99[haproxy]}" "${add99[nginx]}" "<= 1.0 both"
row "bulk up" "${up[gateway]}" "${up[haproxy]}" "${up[nginx]}" ">= 1.2 the better"
row "bulk down" "${down[gateway]}" "${down[haproxy]}" "${down[nginx]}" ">= 1.2 the better"
row "idle RSS/session" "${rss[gateway]}" "${rss[haproxy]}" "${rss[nginx]}" "<= 0.6 both"
if $smoke; then
  echo "(smoke run: figures are not comparable, no targets)"
fi
