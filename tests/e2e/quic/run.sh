#!/usr/bin/env bash
# The QUIC road end to end: orbel_peer clients -> the gateway (QUIC on an ephemeral UDP
# port) -> orbel_peer servers, with the fake resolver, a StatsD sink and the fake
# disconnection service.
#
#   bash tests/e2e/quic/run.sh [scenario...]
#
# Takes the programs from KESTRUNE_BINARY, FAKE_RESOLVER, ORBEL_PEER,
# FAKE_DISCONNECTION_SERVICE and UDP_IMPAIR, or else from build/asan. Everything runs in a
# temporary directory, removed at the end unless KEEP_WORK=1 (then its path is printed).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
tools="$root/build/asan/tests/tools"
gateway="${KESTRUNE_BINARY:-$root/build/asan/kestrune}"
resolver="${FAKE_RESOLVER:-$tools/fake_resolver}"
peer="${ORBEL_PEER:-$tools/orbel_peer}"
disconnection="${FAKE_DISCONNECTION_SERVICE:-$tools/fake_disconnection_service}"
impair="${UDP_IMPAIR:-$tools/udp_impair}"
for program in "$gateway" "$resolver" "$peer" "$disconnection" "$impair"; do
  [ -x "$program" ] || { echo "missing $program (bash scripts/build.sh asan kestrune fake_resolver orbel_peer fake_disconnection_service udp_impair)" >&2; exit 2; }
done

# The TCP road's harness, which this one builds on, reads Orbel frames with the schema's
# Python module.
source "$here/../tcp_road/work_dir.sh" quic_road
PYTHONPATH="$work/python:$here:$here/../tcp_road" /usr/bin/python3 -u "$here/quic_road.py" --work "$work" \
  --gateway "$gateway" --resolver "$resolver" --orbel-peer "$peer" --disconnection "$disconnection" \
  --udp-impair "$impair" "$@"
