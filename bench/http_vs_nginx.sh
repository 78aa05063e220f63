#!/usr/bin/env bash
# The HTTPS front end against nginx on loopback, as ratios from one run. Each server is
# pinned to one core (the gateway then runs one worker), serves the same certificate with
# the same TLS 1.3 cipher suite and writes an access-log line per request; wrk, pinned to
# other cores, drives both in turn with the same load. Four workloads:
#   404        keep-alive GET of a path nobody serves            (goal: >= 1.0x nginx)
#   new TLS    one request per connection, a handshake each (goal: >= 0.9x)
#   proxied    a 1 KiB resource from an HTTPS upstream, whose connections both servers
#              keep alive, at most 16 idle ones each (the gateway's pool keeps 16 per
#              authority; nginx: proxy_pass to an upstream with keepalive 16) (goal: >= 0.8x);
#              the upstream's own counters then show how many new connections each server
#              opened to it for how many requests
#   static     a 1 MiB file from a local directory                (goal: >= 0.8x)
# TLS sessions as the gateway keeps them (the TLS library's defaults: a server-side session
# cache and session tickets), so that both resume alike: wrk reconnects with the session of
# its previous connection, and a server that refused to resume would do full handshakes
# against the other's resumed ones.
# Towards the upstream neither server resumes a session (the gateway's client keeps the TLS
# library's default, which resumes none): each new upstream connection is a full handshake.
# The upstream is a second nginx on a core of its own. Not part of CI: it needs wrk and
# nginx, which it installs when missing with service start-up refused (a temporary
# policy-rc.d), and it builds the release gateway first. nginx runs only in the
# foreground on loopback from a directory of its own and is stopped by its pid.
# Usage: bench/http_vs_nginx.sh [seconds per run] [connections]
# Environment: GATEWAY (a gateway binary to run instead of building one), SERVER_CORE (default 1), UPSTREAM_CORE (2), CLIENT_CORES (3-6) with CLIENT_THREADS
# wrk threads (4; a full handshake costs the client about what it costs the server); WORKLOADS
# (some of 404,newtls,proxied,static, comma-separated; all by default); KEEP=1 leaves
# the run's directory (configurations, logs) in place; ROUNDS (3): runs of each server per
# workload, alternating between the two, each side's figures being the medians of its runs.
# Besides the rates it prints each server's processor time per request (all its threads and
# processes), which other work on the machine sways far less than the rates: the figure to
# compare builds by (alternate them, and give the load average, printed before and after).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-10}"
rounds="${ROUNDS:-3}"
connections="${2:-64}"
server_core="${SERVER_CORE:-1}"
upstream_core="${UPSTREAM_CORE:-2}"
client_cores="${CLIENT_CORES:-3-6}"
client_threads="${CLIENT_THREADS:-4}"

install_missing() {
  local missing=()
  command -v wrk >/dev/null || missing+=(wrk)
  command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx)
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  # Installing nginx must not start the system's nginx service.
  local policy=/usr/sbin/policy-rc.d placed=false
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    placed=true
  fi
  $sudo apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null || status=$?
  if $placed; then $sudo rm -f "$policy"; fi
  return "${status:-0}"
}
install_missing
nginx_binary="$(command -v nginx || echo /usr/sbin/nginx)"

source "$root/scripts/processes.sh"
release_gateway
make_work_dir

# One CA and one server certificate for 127.0.0.1, shared by every server.
pki="$work/pki"
mkdir -p "$pki"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=bench CA" \
  -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$pki/ext"
openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 2 \
  -extfile "$pki/ext" -out "$pki/server.pem" 2>/dev/null

files="$work/files"
mkdir -p "$files"
head -c 1024 /dev/urandom >"$files/r1k"
head -c $((1024 * 1024)) /dev/urandom >"$files/m1"
# nginx started by root serves from unprivileged workers; the gateway wants its key private.
chmod -R a+rX "$work"
chmod 600 "$pki/server.key"

# nginx from a directory of its own, in the foreground; prints its pid.
start_nginx() {
  local dir="$1" core="$2"
  mkdir -p "$dir/logs"
  taskset -c "$core" "$nginx_binary" -e stderr -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' \
    >"$dir/out" 2>&1 &
  echo $!
}
nginx_head() {
  cat <<CONF
worker_processes 1;
pid $1/nginx.pid;
events { worker_connections 4096; }
http {
  access_log $1/logs/access.log;
  client_body_temp_path $1/tmp; proxy_temp_path $1/tmp; fastcgi_temp_path $1/tmp;
  uwsgi_temp_path $1/tmp; scgi_temp_path $1/tmp;
  ssl_certificate $pki/server.pem;
  ssl_certificate_key $pki/server.key;
  ssl_protocols TLSv1.3;
  ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256;
  ssl_session_cache builtin;
  ssl_session_tickets on;
  keepalive_requests 1000000;
CONF
}

upstream_port="$(free_port)"
upstream_status_port="$(free_port)"
mkdir -p "$work/upstream/tmp"
{ nginx_head "$work/upstream"; cat <<CONF
  server {
    listen 127.0.0.1:$upstream_port ssl;
    access_log off;
    root $files;
  }
  # Its counters of accepted connections and requests: how often a proxy opened a new
  # connection to the upstream rather than reusing a kept-alive one.
  server {
    listen 127.0.0.1:$upstream_status_port;
    access_log off;
    location = /status { stub_status; }
  }
}
CONF
} >"$work/upstream/nginx.conf"
upstream_pid="$(start_nginx "$work/upstream" "$upstream_core")"
pids+=("$upstream_pid")
wait_port "$upstream_port"

nginx_port="$(free_port)"
mkdir -p "$work/nginx/tmp"
{ nginx_head "$work/nginx"; cat <<CONF
  upstream target {
    server 127.0.0.1:$upstream_port;
    keepalive 16;
  }
  server {
    listen 127.0.0.1:$nginx_port ssl;
    location = /r1k {
      proxy_pass https://target;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_ssl_verify on;
      proxy_ssl_trusted_certificate $pki/ca.pem;
      proxy_ssl_name localhost;
      proxy_ssl_protocols TLSv1.3;
      proxy_ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256;
      proxy_ssl_session_reuse off;
    }
    # Like the gateway, nginx looks every other path up in the directory it serves, so a
    # path nobody serves costs both a lookup that finds nothing.
    location / { root $files; }
  }
}
CONF
} >"$work/nginx/nginx.conf"
nginx_pid="$(start_nginx "$work/nginx" "$server_core")"
pids+=("$nginx_pid")
wait_port "$nginx_port"

# The gateway, pinned like nginx, in one of two shapes: a local directory (404, new TLS,
# static) or the upstream as its static web server (proxied); the two cannot be set together.
start_gateway() {
  local name="$1" web_resources="$2" dir="$work/$1"
  local web_port health_port
  web_port="$(free_port)"
  health_port="$(free_port)"
  mkdir -p "$dir/home" "$dir/logs"
  cat >"$dir/kestrune.toml" <<TOML
[gateway]
web-listen-endpoints = ["127.0.0.1:$web_port"]
graceful-shutdown-timeout = 0
cert-file = "$pki/server.pem"
cert-key-file = "$pki/server.key"
minimum-tls-version = "tls13"
ciphers-tls = ["TLS13_AES_128_GCM_SHA256"]
tcp-max-connections = 1000000
tcp-throttler-token-bucket-size = 1000000
tcp-throttler-token-generation-rate = 1000000
tcp-default-ip-throttler-token-bucket-size = 1000000
tcp-default-ip-throttler-token-generation-rate = 1000000

[gateway.http-throttler]
max-connections = 1000000
throttler-token-bucket-size = 1000000
throttler-token-generation-rate = 1000000
default-ip-throttler-token-bucket-size = 1000000
default-ip-throttler-token-generation-rate = 1000000

[log]
directory = "$dir/logs"
level = "info"

[health-check]
bind-addr = "127.0.0.1"
port = $health_port

[resolver]
url = "https://127.0.0.1:9443/"

[web-resources]
$web_resources
TOML
  (cd "$dir" && HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" exec taskset -c "$server_core" \
     "$gateway_binary" -c "$dir/kestrune.toml" >"$dir/out" 2>&1) &
  echo $! >"$dir/pid"
  wait_for "$dir/logs/gateway.log" "Listening on" 30
  echo "$web_port"
}
gateway_files_port="$(start_gateway gw-files "local-resources-path = \"$files\"")"
pids+=("$(cat "$work/gw-files/pid")")
gateway_proxy_port="$(start_gateway gw-proxy "url = \"https://127.0.0.1:$upstream_port/\"
ca-file = \"$pki/ca.pem\"
allowed-paths = [\"/r1k\"]")"
pids+=("$(cat "$work/gw-proxy/pid")")

# The processor time (user and system, in clock ticks) of a server: the process with all its
# threads, and its child processes (nginx's worker).
cpu_ticks() {
  local pid="$1" total=0 ticks
  for p in "$pid" $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
    ticks="$(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' /proc/"$p"/stat 2>/dev/null || echo 0)"
    total=$((total + ticks))
  done
  echo "$total"
}

# The upstream's accepted connections and requests so far: "<accepts> <requests>", less the
# connection and request of this query itself.
upstream_counts() {
  curl -s "http://127.0.0.1:$upstream_status_port/status" | awk 'NR == 3 { print $1 - 1, $3 - 1 }'
}

# One wrk run after a check that the path answers `status`: "<requests/s> <server CPU µs per
# request>". Only the server's own time counts, so a busy machine moves it far less than
# the rate (shared caches and cores still show). With UPSTREAM_COUNTS=<file>, the run's new
# upstream connections and upstream requests go to that file: "<connections> <requests>".
rate() {
  local port="$1" path="$2" status="$3" pid="$4"
  shift 4
  local got before after out
  got="$(curl -sk -o /dev/null -w '%{http_code}' "https://127.0.0.1:$port$path")"
  if [ "$got" != "$status" ]; then
    echo "127.0.0.1:$port$path answered $got, not $status" >&2
    return 1
  fi
  local upstream_before=""
  [ -n "${UPSTREAM_COUNTS:-}" ] && upstream_before="$(upstream_counts)"
  before="$(cpu_ticks "$pid")"
  out="$(taskset -c "$client_cores" wrk -t"$(( connections < client_threads ? connections : client_threads ))" \
    -c"$connections" -d"${seconds}s" "$@" "https://127.0.0.1:$port$path")"
  after="$(cpu_ticks "$pid")"
  if [ -n "$upstream_before" ]; then
    awk -v before="$upstream_before" -v after="$(upstream_counts)" 'BEGIN {
      split(before, b, " "); split(after, a, " "); print a[1] - b[1], a[2] - b[2] }' >"$UPSTREAM_COUNTS"
  fi
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    /^Requests\/sec:/ { rate = $2 }
    / requests in / { requests = $1 }
    END { printf "%s %.1f\n", rate, (requests > 0) ? ticks / hz * 1e6 / requests : 0 }' <<<"$out"
}

printf '%-9s %12s %12s %7s  %-22s %s\n' workload "gateway r/s" "nginx r/s" ratio goal "CPU µs/request gateway nginx ratio"
report() {
  local name="$1" goal="$2" ours="$3" theirs="$4"
  awk -v n="$name" -v g="$goal" -v o="${ours% *}" -v t="${theirs% *}" -v oc="${ours#* }" -v tc="${theirs#* }" 'BEGIN {
    r = (t > 0) ? o / t : 0
    printf "%-9s %12.0f %12.0f %7.2f  %-22s %7.1f %7.1f %5.2f\n", n, o, t, r,
      sprintf(">= %s %s", g, (r >= g) ? "ok" : "OUTSIDE GOAL"), oc, tc, (tc > 0) ? oc / tc : 0 }'
}
gateway_files_pid="$(cat "$work/gw-files/pid")"
gateway_proxy_pid="$(cat "$work/gw-proxy/pid")"

# One workload for both servers: `rounds` runs of each, alternating (gateway, nginx,
# gateway, ...), so that a passing disturbance of the machine falls on both; each side's
# rate and CPU time per request are the medians of its runs.
# Usage: compare <name> <goal> <gateway port> <gateway pid> <path> <status> [wrk args...]
compare() {
  local name="$1" goal="$2" gateway_port="$3" gateway_pid="$4" path="$5" status="$6"
  shift 6
  local ours=() theirs=() round
  for round in $(seq "$rounds"); do
    ours+=("$(UPSTREAM_COUNTS="${GATEWAY_COUNTS:-}" rate "$gateway_port" "$path" "$status" "$gateway_pid" "$@")")
    theirs+=("$(UPSTREAM_COUNTS="${NGINX_COUNTS:-}" rate "$nginx_port" "$path" "$status" "$nginx_pid" "$@")")
  done
  report "$name" "$goal" "$(printf '%s\n' "${ours[@]}" | medians)" "$(printf '%s\n' "${theirs[@]}" | medians)"
}
# "<median rate> <median CPU>" of "<rate> <CPU>" lines, each column's median on its own.
medians() {
  local lines
  lines="$(cat)"
  printf '%s %s\n' "$(cut -d' ' -f1 <<<"$lines" | median)" "$(cut -d' ' -f2 <<<"$lines" | median)"
}
median() {
  sort -g | awk '{ v[NR] = $1 } END { m = int((NR + 1) / 2); print (NR % 2) ? v[m] : (v[m] + v[m + 1]) / 2 }'
}
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
want() { [ -z "${WORKLOADS:-}" ] || [[ ",$WORKLOADS," == *",$1,"* ]]; }
if want 404; then
  compare 404 1.0 "$gateway_files_port" "$gateway_files_pid" /nothing 404
fi
if want newtls; then
  compare "new TLS" 0.9 "$gateway_files_port" "$gateway_files_pid" /nothing 404 -H 'Connection: close'
fi
if want proxied; then
  # The upstream's counters are those of each server's last run.
  GATEWAY_COUNTS="$work/upstream-gateway" NGINX_COUNTS="$work/upstream-nginx" \
    compare proxied 0.8 "$gateway_proxy_port" "$gateway_proxy_pid" /r1k 200
  for server in gateway nginx; do
    read -r opened requests <"$work/upstream-$server"
    awk -v s="$server" -v o="$opened" -v r="$requests" 'BEGIN {
      printf "  upstream of %-8s %8d new connections for %9d requests (%.1f%%)\n", s, o, r, (r > 0) ? 100 * o / r : 0 }'
  done
fi
if want static; then
  compare static 0.8 "$gateway_files_port" "$gateway_files_pid" /m1 200
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
