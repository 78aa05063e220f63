#!/usr/bin/env bash
# Connect-and-close cycles per second from 4 client threads against the health port of
# the release gateway, as a ratio to a plain blocking accept-and-close loop in C run on
# the same machine in the same run (goal: 1.0 or more). The two servers take turns for a
# few rounds; the medians are compared. Listen-queue overflows (TcpExt ListenOverflows)
# are counted over each server's runs: each one costs a client a one-second SYN resend,
# so the rates are coarse and noisy on a busy machine. The servers' capacity alone is
# measured too: the time each takes to empty a queue of 1000 connections made while it
# was stopped (SIGSTOP), per connection. Both servers run pinned to the same core (the
# gateway then runs one worker) and the client to others, so that neither server's figures
# hang on where the scheduler put it. Builds the release gateway first.
# Usage: bench/accept_rate.sh [cycles per run] [rounds] [threads]
# Environment: GATEWAY (a gateway binary to run instead of building one, e.g. an earlier
# build to compare), SERVER_CORE (default 1), CLIENT_CORES (3-6).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cycles="${1:-20000}"
rounds="${2:-5}"
threads="${3:-4}"
server_core="${SERVER_CORE:-1}"
client_cores="${CLIENT_CORES:-3-6}"

source "$root/scripts/processes.sh"
release_gateway
work="$(mktemp -d)"
cleanup() {
  stop_pids
  rm -rf "$work"
}
trap cleanup EXIT

cc -O2 -pthread -o "$work/client" "$root/bench/accept_rate_client.c"
cc -O2 -o "$work/baseline" "$root/bench/accept_rate_baseline.c"

listen_overflows() {
  awk '/^TcpExt:/ { if (!seen) { for (i = 1; i <= NF; i++) name[i] = $i; seen = 1 }
                    else { for (i = 1; i <= NF; i++) if (name[i] == "ListenOverflows") print $i } }' /proc/net/netstat
}

baseline_port="$(free_port)"
taskset -c "$server_core" "$work/baseline" "$baseline_port" >"$work/baseline.out" &
pids+=($!)
wait_for "$work/baseline.out" ready

health_port="$(free_port)"
web_port="$(free_port)"
mkdir -p "$work/home" "$work/logs"
cat >"$work/kestrune.toml" <<TOML
[gateway]
web-listen-endpoints = ["127.0.0.1:$web_port"]
graceful-shutdown-timeout = 0

[log]
directory = "$work/logs"
level = "info"

[health-check]
bind-addr = "127.0.0.1"
port = $health_port

[resolver]
url = "https://127.0.0.1:9443/"
TOML
(cd "$work" && HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" exec taskset -c "$server_core" "$gateway_binary" -c "$work/kestrune.toml" \
   >"$work/gateway.out" 2>&1) &
pids+=($!)
wait_for "$work/logs/gateway.log" "Starting TCP health check"

declare -A rates overflows
overflows[baseline]=0
overflows[gateway]=0
for round in $(seq "$rounds"); do
  # Each round the other server goes first: a run leaves the client's ports in TIME_WAIT.
  order="baseline gateway"
  [ $((round % 2)) -eq 0 ] && order="gateway baseline"
  for server in $order; do
    port="$baseline_port"
    [ "$server" = gateway ] && port="$health_port"
    before="$(listen_overflows)"
    read -r done seconds rate failed < <(taskset -c "$client_cores" "$work/client" "$port" "$cycles" "$threads")
    after="$(listen_overflows)"
    overflows[$server]=$(( ${overflows[$server]} + after - before ))
    rates[$server]="${rates[$server]:-} $rate"
    printf 'round %d %-8s %6d cycles in %7.3f s: %8d/s, %d failed connects, %d overflows\n' \
      "$round" "$server" "$done" "$seconds" "$rate" "$failed" "$(( after - before ))"
  done
done

declare -A drains
for round in $(seq "$rounds"); do
  drains[baseline]="${drains[baseline]:-} $(taskset -c "$client_cores" "$work/client" drain "$baseline_port" "${pids[0]}" 1000 5)"
  drains[gateway]="${drains[gateway]:-} $(taskset -c "$client_cores" "$work/client" drain "$health_port" "${pids[1]}" 1000 5)"
done

python3 - "${rates[baseline]}" "${rates[gateway]}" "${overflows[baseline]}" "${overflows[gateway]}" \
  "${drains[baseline]}" "${drains[gateway]}" <<'PY'
import statistics, sys
median = lambda text: statistics.median(float(x) for x in text.split())
b, g = median(sys.argv[1]), median(sys.argv[2])
print(f"median: baseline {b:.0f}/s ({sys.argv[3]} overflows), gateway {g:.0f}/s ({sys.argv[4]} overflows)")
print(f"ratio gateway/baseline: {g / b:.2f} (goal >= 1.0)")
db, dg = median(sys.argv[5]), median(sys.argv[6])
print(f"emptying a full queue: baseline {db:.2f} us, gateway {dg:.2f} us per connection;"
      f" capacity ratio gateway/baseline {db / dg:.2f}")
PY
