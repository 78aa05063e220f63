#!/usr/bin/env bash
# The TCP road end to end: clients -> HAProxy (PROXY v2) -> the gateway -> the fakes.
#
#   bash tests/e2e/tcp_road/run.sh [--corpus-out <dir>] [scenario...]
#
# Takes the programs from KESTRUNE_BINARY, FAKE_RESOLVER and FAKE_REMOTE_DISPLAY_SERVER, or
# else from build/asan. Everything runs in a temporary directory, removed at the end
# unless KEEP_WORK=1 (then its path is printed, for the logs).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
gateway="${KESTRUNE_BINARY:-$root/build/asan/kestrune}"
resolver="${FAKE_RESOLVER:-$root/build/asan/tests/tools/fake_resolver}"
server="${FAKE_REMOTE_DISPLAY_SERVER:-$root/build/asan/tests/tools/fake_remote_display_server}"
for program in "$gateway" "$resolver" "$server"; do
  [ -x "$program" ] || { echo "missing $program (bash scripts/build.sh asan kestrune fake_resolver fake_remote_display_server)" >&2; exit 2; }
done
command -v haproxy >/dev/null || { echo "haproxy is not installed (scripts/install-deps.sh)" >&2; exit 2; }

source "$here/work_dir.sh" tcp_road
PYTHONPATH="$work/python:$here" /usr/bin/python3 -u "$here/road.py" --work "$work" \
  --gateway "$gateway" --resolver "$resolver" --server "$server" "$@"
