# Sourced by the benchmark and demo scripts that run servers of their own in the
# background: free loopback ports, waits with a deadline, and stopping what was started.
# A script adds each background pid to `pids`; stop_pids ends them (by pid, nothing else).

pids=()

# A directory of the run's own in `work`, removed at exit after the processes in `pids`
# are stopped; with KEEP=1 it stays and its path is printed.
make_work_dir() {
  work="$(mktemp -d)"
  trap 'stop_pids; if [ "${KEEP:-0}" != 1 ]; then rm -rf "$work"; else echo "left in $work" >&2; fi' EXIT
}

# Sets `gateway_binary`: GATEWAY when given (an earlier build, to compare), else the release
# gateway of this tree, built first.
release_gateway() {
  if [ -n "${GATEWAY:-}" ]; then
    gateway_binary="$GATEWAY"
    return
  fi
  local root
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  bash "$root/scripts/build.sh" release kestrune >/dev/null
  gateway_binary="$root/build/release/kestrune"
}

# Kills and reaps every process in `pids`.
stop_pids() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}

# A loopback TCP port nobody holds at this moment.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits until `file` holds `text`, for at most `seconds` (default 60); on failure shows the file.
wait_for() {
  local file="$1" text="$2" seconds="${3:-60}"
  for _ in $(seq $((seconds * 10))); do
    if [ -f "$file" ] && grep -qF -- "$text" "$file"; then return 0; fi
    sleep 0.1
  done
  echo "timed out waiting for '$text' in $file" >&2
  cat "$file" >&2 2>/dev/null || true
  return 1
}

# Waits until something accepts on 127.0.0.1:`port`, for at most 30 s.
wait_port() {
  for _ in $(seq 300); do
    if python3 -c "import socket; socket.create_connection(('127.0.0.1', $1), 0.2)" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}
