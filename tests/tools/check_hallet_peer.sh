#!/usr/bin/env bash
# Runs hallet_peer against ngpeer in both roles on loopback (1 MiB echoed intact, 100 datagrams,
# our Retry followed), our HTTP/3 client against our HTTP/3 server, and gtlsclient downloading
# 1 MiB from `hallet_peer --h3-bulk` when it is installed; also our handshake runs and our
# Version Negotiation.
#   check_hallet_peer.sh <hallet_peer> <ngpeer>
set -u
hallet_peer=$1
ngpeer=$2
work=$(mktemp -d)
# The programs find an empty home in the work directory, never the user's.
mkdir -p "$work/home/.config"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
servers=()
failures=0

cleanup() {
    for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# Starts a server (its command line as arguments) and sets `port` from its "listening on" line.
start_server() {
    local log="$work/server$((${#servers[@]})).log"
    "$@" >"$log" 2>&1 &
    servers+=($!)
    port=""
    for _ in $(seq 100); do
        port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$log")
        [[ -n $port ]] && return 0
        sleep 0.05
    done
    echo "FAIL: $* did not start"; cat "$log"
    exit 1
}

# expect <name> <output> <pattern>...: every pattern is a line of the output.
expect() {
    local name=$1 out=$2
    shift 2
    for pattern in "$@"; do
        if ! grep -Eq -- "$pattern" <<<"$out"; then
            echo "FAIL: $name: no line matching '$pattern' in:"
            echo "$out"
            failures=$((failures + 1))
            return
        fi
    done
    echo "ok: $name"
}

run_client() { timeout 20 "$@" 2>&1; echo "exit status $?"; }

# DATAGRAM frames are never repeated, so they run apart from the bulk echo: a packet the
# echo loses (a full socket buffer under the sanitizers) must not fail the datagram count.
echo_checks=("sha256 match" "streams: 1 echoed intact, 1048576 bytes" "exit status 0")
datagram_checks=("^datagrams 100/100" "exit status 0")

start_server "$ngpeer" server --listen 127.0.0.1:0 --quiet
out=$(run_client "$hallet_peer" client --connect "127.0.0.1:$port" --echo 1048576)
expect "hallet_peer client -> ngpeer server: echo" "$out" "${echo_checks[@]}" "^ALPN: zuk/1.0" "^Retry: no"
out=$(run_client "$hallet_peer" client --connect "127.0.0.1:$port" --datagrams 100)
expect "hallet_peer client -> ngpeer server: datagrams" "$out" "${datagram_checks[@]}"

out=$(run_client "$hallet_peer" client --connect "127.0.0.1:$port" --handshakes 20 --parallel 4)
expect "hallet_peer client -> ngpeer server: handshakes" "$out" "^handshakes: 20 done, 0 failed" "exit status 0"

start_server "$hallet_peer" server --listen 127.0.0.1:0 --retry
out=$(run_client "$ngpeer" client --connect "127.0.0.1:$port" --echo 1048576)
expect "ngpeer client -> hallet_peer server (Retry): echo" "$out" "${echo_checks[@]}" "^Retry: yes"
out=$(run_client "$ngpeer" client --connect "127.0.0.1:$port" --datagrams 100)
expect "ngpeer client -> hallet_peer server: datagrams" "$out" "${datagram_checks[@]}"
out=$(run_client "$ngpeer" client --connect "127.0.0.1:$port" --version 0x1a2a3a4a --time-limit 5)
expect "ngpeer client -> hallet_peer server: Version Negotiation" "$out" "^VN: .*0x00000001"

start_server "$hallet_peer" server --listen 127.0.0.1:0 --h3-bulk 1048576
h3_port=$port
out=$(run_client "$hallet_peer" client --connect "127.0.0.1:$h3_port" --h3-get "https://localhost:$h3_port/bulk")
expect "hallet_peer --h3-get -> hallet_peer --h3-bulk" "$out" "^ALPN: h3" "^h3: 1048576 body bytes, FIN" \
    "exit status 0"

gtlsclient=/usr/bin/gtlsclient
if [[ -x $gtlsclient ]]; then
    mkdir -p "$work/download"
    out=$(run_client "$gtlsclient" -q --exit-on-all-streams-close --download "$work/download" 127.0.0.1 "$h3_port" \
        "https://localhost:$h3_port/bulk")
    size=$(stat -c %s "$work/download/bulk" 2>/dev/null || echo none)
    expect "gtlsclient -> hallet_peer --h3-bulk" "$out"$'\n'"downloaded $size" "exit status 0" "^downloaded 1048576$"
else
    echo "skipped: gtlsclient -> hallet_peer --h3-bulk ($gtlsclient is not installed)"
fi

if ((failures > 0)); then
    echo "$failures hallet_peer checks failed"
    exit 1
fi
echo "hallet_peer checks passed"
