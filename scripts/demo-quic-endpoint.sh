#!/usr/bin/env bash
# Shows our QUIC endpoint on loopback: builds the sanitizer tree's hallet_peer and ngpeer, then
# on 127.0.0.1 and on [::1] starts hallet_peer servers with Retry on (an echo server, one that
# takes PROXY v2 prefixes, and the HTTP/3 bulk face) and runs against them ngpeer (plain:
# 1 MiB echoed and 1000 DATAGRAMs; with `--ppv2 proxy:203.0.113.9:555`; offering version
# 0x1a2a3a4a) and gtlsclient (a 16 MiB download). It prints the ALPN, "Retry: yes", the SHA-256
# checks, "datagrams 1000/1000", the PROXY v2 header the server kept (hex), the Version
# Negotiation list and how each connection closed. Every run is time-limited; the exit status
# is 1 when a check failed. KEEP=1 leaves the work directory in place.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

bash "$KESTRUNE_ROOT/scripts/build.sh" asan hallet_peer ngpeer >/dev/null || exit 1
tools="$KESTRUNE_ROOT/build/asan/tests/tools"
gtlsclient=/usr/bin/gtlsclient
work="$(mktemp -d "${TMPDIR:-/tmp}/kestrune-quic-endpoint-XXXXXX")"
servers=()
failed=0
cleanup() {
  for pid in "${servers[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  wait 2>/dev/null
  if [ "${KEEP:-0}" != 1 ]; then rm -rf "$work"; fi
}
trap cleanup EXIT

# start_server NAME ADDR FLAGS...: a hallet_peer server on ADDR:0; sets `port`.
start_server() {
  local name="$1" address="$2"
  shift 2
  "$tools/hallet_peer" server --listen "$address:0" --retry "$@" >"$work/$name.out" 2>&1 &
  servers+=($!)
  port=""
  for _ in $(seq 100); do
    port="$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/$name.out")"
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  echo "hallet_peer $name did not start:"; cat "$work/$name.out"
  exit 1
}

# check WHAT TEXT PATTERN: prints the lines of TEXT matching PATTERN, or a failure.
check() {
  local lines
  lines="$(grep -E -- "$3" <<<"$2")"
  if [ -n "$lines" ]; then
    sed 's/^/    /' <<<"$lines"
  else
    echo "    FAILED: $1 (no line matching '$3')"
    failed=1
  fi
}

bulk=$((16 << 20))
bulk_sha="$(head -c "$bulk" /dev/zero | tr '\0' x | sha256sum | cut -d' ' -f1)"

for address in 127.0.0.1 "[::1]"; do
  host="${address#[}"
  host="${host%]}"
  echo "== hallet_peer on $address, Retry on"
  start_server "echo-$host" "$address"
  echo_port=$port
  start_server "ppv2-$host" "$address" --ppv2
  ppv2_port=$port
  start_server "h3-$host" "$address" --h3-bulk "$bulk"
  h3_port=$port

  echo "-- ngpeer: 1 MiB echoed, then 1000 DATAGRAMs"
  out="$(timeout 60 "$tools/ngpeer" client --connect "$address:$echo_port" --echo 1048576 2>&1)"
  check "ALPN" "$out" "^ALPN: "
  check "Retry" "$out" "^Retry: yes"
  check "SHA-256" "$out" "sha256 match"
  check "close" "$out" "^close: "
  sleep 0.2
  check "server's close" "$(cat "$work/echo-$host.out")" ": close: "
  out="$(timeout 60 "$tools/ngpeer" client --connect "$address:$echo_port" --datagrams 1000 2>&1)"
  check "datagrams" "$out" "^datagrams 1000/1000"

  echo "-- ngpeer --ppv2 proxy:203.0.113.9:555"
  out="$(timeout 60 "$tools/ngpeer" client --connect "$address:$ppv2_port" --ppv2 proxy:203.0.113.9:555 \
    --echo 65536 2>&1)"
  check "echo" "$out" "sha256 match"
  check "close" "$out" "^close: "
  sleep 0.2  # the server's lines of the connection follow the client's end
  check "kept header" "$(cat "$work/ppv2-$host.out")" "PROXY v2 header [0-9a-f]+"

  echo "-- ngpeer --version 0x1a2a3a4a"
  out="$(timeout 20 "$tools/ngpeer" client --connect "$address:$echo_port" --version 0x1a2a3a4a --time-limit 5 2>&1)"
  check "Version Negotiation" "$out" "^VN: "
  check "close" "$out" "^close: "

  if [ -x "$gtlsclient" ]; then
    echo "-- gtlsclient: $((bulk >> 20)) MiB over HTTP/3"
    rm -rf "$work/download" && mkdir -p "$work/download"
    out="$(timeout 60 "$gtlsclient" --no-quic-dump --no-http-dump --exit-on-all-streams-close \
      --download "$work/download" "$host" "$h3_port" "https://localhost:$h3_port/bulk" 2>&1)"
    check "ALPN" "$out" "^Negotiated ALPN is "
    got_sha="$(sha256sum "$work/download/bulk" 2>/dev/null | cut -d' ' -f1)"
    if [ "$got_sha" = "$bulk_sha" ]; then
      echo "    SHA-256 matches: $got_sha"
    else
      echo "    FAILED: SHA-256 ${got_sha:-none}, expected $bulk_sha"
      failed=1
    fi
    sleep 0.2
    check "server's handshake and close" "$(cat "$work/h3-$host.out")" "Retry: yes|: close: "
  else
    echo "-- gtlsclient is not installed: skipped"
  fi
done

if [ "$failed" = 0 ]; then echo "== all checks passed"; else echo "== some checks FAILED"; fi
exit "$failed"
