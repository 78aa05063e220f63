#!/usr/bin/env bash
# The QUIC road in one command: builds the release gateway with orbel_peer and the fake
# resolver, starts the resolver, an orbel_peer server and the gateway (QUIC on an ephemeral
# UDP port) in a temporary directory, runs a client echoing 16 MiB and 100 datagrams with a
# SIGHUP in the middle of its transfer, then a client whose session the resolver does not
# know, and stops the gateway with SIGTERM. Prints both clients' transcripts, the QUIC
# socket's inode before and after the SIGHUP, the gateway's QUIC log lines and its exit
# status. TREE=asan runs the sanitizer tree's programs instead; KEEP_WORK=1 keeps the files.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

tree="${TREE:-release}"
bash "$KESTRUNE_ROOT/scripts/build.sh" "$tree" kestrune fake_resolver orbel_peer fake_disconnection_service \
  udp_impair >/dev/null
bin="$KESTRUNE_ROOT/build/$tree"
KESTRUNE_BINARY="$bin/kestrune" FAKE_RESOLVER="$bin/tests/tools/fake_resolver" ORBEL_PEER="$bin/tests/tools/orbel_peer" \
  FAKE_DISCONNECTION_SERVICE="$bin/tests/tools/fake_disconnection_service" UDP_IMPAIR="$bin/tests/tools/udp_impair" \
  bash "$KESTRUNE_ROOT/tests/e2e/quic/run.sh" demo
