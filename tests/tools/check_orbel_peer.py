#!/usr/bin/env python3
"""Runs orbel_peer's client against its server directly on loopback (no gateway between).

    check_orbel_peer.py <orbel_peer>

Each row starts a server with its flags, runs one client with its flags, stops the server
with SIGTERM (it must exit 0) and matches both outputs. Every process runs under a time
limit."""

import os
import re
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing is left in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_ngpeer import Background, expect, use_own_home  # noqa: E402  (the same way of running a server)

# A sanitizer build moving 48 MiB on a machine busy with other tests can need minutes; only a
# failing row waits that long.
CLIENT_TIME_LIMIT = "240"
TIMEOUT = 300
SHA = r"sha256 [0-9a-f]{64} match"
RATE = r"rate: bytes_per_s=\d+ datagram_echoes_per_s=\d+ setups_per_s=[\d.]+"
MIB16 = str(16 * 1024 * 1024)
MIB4 = str(4 * 1024 * 1024)

# (name, server flags, client flags, client exit status, client patterns, server patterns[, server
# exit status])
ROWS = [
    ("confirm, 16 MiB echoed on three streams, 1000 datagrams each way",
     ["--answer", "confirm:7:features=2", "--expect-session", "target-1", "--expect-counter", "41",
      "--expect-features", "2,2,7", "--expect-ext-data", "ext"],
     ["--counter", "41", "--features", "2,2,7", "--session-id", "target-1", "--ext-data", "ext",
      "--echo", MIB16, "--streams", "2", "--datagrams", "1000"],
     0,
     [r"ALPN: zuk/1\.0",
      r"response bytes: 08 00 00 00 00 00 00 00 52 06 08 07 CA 02 01 02\n",
      r"stream 0: response confirm: id 7, features \[2\]",
      r"stream 4: response channel confirm: id 4",
      rf"stream 0: payload {MIB16}/{MIB16} bytes, {SHA}",
      rf"stream 4: payload {MIB16}/{MIB16} bytes, {SHA}",
      rf"stream 8: payload {MIB16}/{MIB16} bytes, {SHA}",
      r"datagrams 1000/1000, 1000 intact",
      RATE,
      r"close: closed locally: 0"],
     [r"request main: session 'target-1', counter 41, features \[2,2,7\], extension data 'ext'",
      r"stream 4: request channel 'test::data1': session 'target-1'",
      r"stream 8: request channel 'test::data2': session 'target-1'",
      r"datagrams 1000 echoed, 0 control, 0 sourced",
      r"close: closed by peer: 0 \(0x0\)", r"0 request mismatches"]),
    ("a forwarded request that differs from what the server expects",
     ["--expect-session", "target-1", "--expect-counter", "42", "--expect-features", "2",
      "--expect-ext-data", "route"],
     ["--session-id", "s-1", "--counter", "41", "--features", "2,2", "--ext-data", "ext", "--streams", "1",
      "--echo", "1024", "--await-close", "0"],
     0,
     [],
     [r"stream 0: request MISMATCH: session 's-1', expected 'target-1'",
      r"stream 0: request MISMATCH: counter 41, expected 42",
      r"stream 0: request MISMATCH: features \[2,2\], expected \[2\]",
      r"stream 0: request MISMATCH: extension data 'ext', expected 'route'",
      r"stream 4: request MISMATCH: session 's-1', expected 'target-1'",
      r"5 request mismatches"],
     1),
    ("control datagrams as a relay makes them, read by the server and not echoed",
     [],
     ["--counter", "41", "--send-control", "300", "--datagrams", "100", "--echo", MIB4, "--await-close", "0"],
     0,
     [r"control datagrams sent: [1-9]", r"datagrams 100/100, 100 intact"],
     [r"control datagram 1 at 0\.\d+ s: counter 42, rtt \d+ ms \((13|22) bytes\)",
      r"datagrams 100 echoed, [1-9]\d* control"]),
    ("an abort: its 16 bytes, then the stream's end",
     ["--answer", "abort:InvalidSessionId"],
     ["--echo", "1024", "--await-close", "0"],
     0,
     [r"response bytes: 05 00 00 00 00 00 00 00 A2 01 02 08 0A 00 00 00\n",
      r"stream 0: response abort: InvalidSessionId \(code: 10\)",
      r"stream 0: fin after 16 bytes,"],
     [r"answer 05 00 00 00 00 00 00 00 A2 01 02 08 0A 00 00 00"]),
    ("a server that never answers: the client's time-out",
     ["--answer", "never"],
     ["--response-timeout", "1000"],
     1,
     [r"response: none within 1000 ms", r"close: closed locally: 0"],
     [r"stream 0: answering nothing"]),
    ("a frame with a payload is no response",
     ["--answer", "payload"],
     ["--await-close", "0"],
     1,
     [r"response undecodable: Unexpected payload in ConnectionResponse"],
     []),
    ("a channel request first, on the main stream",
     [],
     ["--channel", "ns:audio", "--echo", "1024", "--await-close", "0"],
     0,
     [r"request on stream 0: channel ns::audio", r"stream 0: response channel confirm: id 0",
      rf"stream 0: payload 1024/1024 bytes, {SHA}"],
     [r"stream 0: request channel 'ns::audio': session 's-1'"]),
    ("a download from the server's source",
     ["--source", MIB4],
     ["--download", MIB4, "--await-close", "0"],
     0,
     [rf"stream 0: payload {MIB4}/{MIB4} bytes, {SHA}"],
     []),
    ("datagrams sourced by the server",
     ["--source-datagrams", "500", "--dgram-size", "1000"],
     ["--receive-datagrams", "500", "--dgram-size", "1000", "--await-close", "0"],
     0,
     [r"datagrams 500/500, 500 intact", r"rate: bytes_per_s=0 datagram_echoes_per_s=[1-9]"],
     [r"datagrams 0 echoed, 0 control, 500 sourced"]),
    ("an upload into a sink, whose rate counts the bytes sent",
     ["--sink"],
     ["--upload", MIB4, "--await-close", "0"],
     0,
     [rf"payload: {MIB4} bytes sent in", r"rate: bytes_per_s=[1-9]\d*"],
     [rf"stream 0: fin after {int(MIB4) + 40} bytes"]),
    ("1 KiB round trips, one at a time",
     [],
     ["--round-trips", "50", "--await-close", "0"],
     0,
     [r"round trips: 50 of 1024 bytes, p50 [\d.]+ us, p99 [\d.]+ us", rf"payload 51200/51200 bytes, {SHA}"],
     []),
    ("the certificate the server wrote verifies, under the name it was made for",
     ["--cert-out", "{tmp}/server.pem"],
     ["--ca", "{tmp}/server.pem", "--setups", "1"],
     0,
     [r"setups: 1 done, 0 failed"],
     [r"certificate .*server\.pem"]),
    ("... and not under another",
     ["--cert-out", "{tmp}/server.pem"],
     ["--ca", "{tmp}/server.pem", "--server-name", "elsewhere.example", "--setups", "1"],
     1,
     [r"setups: 0 done"],
     []),
    ("a server that asks for a Retry first",
     ["--retry"],
     ["--echo", "1024", "--await-close", "0"],
     0,
     [r"Retry: yes", rf"stream 0: payload 1024/1024 bytes, {SHA}"],
     []),
    ("the basic protocol's ALPN, one of those the server accepts",
     [],
     ["--alpn", "orbel/20.0", "--setups", "1"],
     0,
     [r"ALPN: orbel/20\.0", r"setups: 1 done, 0 failed"],
     [r"handshake done, ALPN orbel/20\.0"]),
    ("an unknown version draws the server's list",
     [],
     ["--version", "0x1a2a3a4a"],
     1,
     [r"VN: 0x00000001", r"close: version negotiation: no shared version"],
     []),
    ("set-ups in parallel, with a rate",
     [],
     ["--setups", "24", "--parallel", "4"],
     0,
     [r"setups: 24 done, 0 failed", RATE],
     []),
    # Long enough for a set-up to finish on a loaded machine, where a sanitizer build's
    # handshake can take most of a second.
    ("set-ups until the run's end: the rate is over the run's duration, the unanswered not counted",
     [],
     ["--setups", "0", "--parallel", "4", "--duration", "3"],
     0,
     [r"setups: [1-9]\d* done, 0 failed in 3\.000 s", RATE],
     []),
    ("datagram echoes until the run's end, then the main stream ends as usual",
     [],
     ["--datagrams", "0", "--duration", "1", "--await-close", "0"],
     0,
     [r"datagrams [1-9]\d*/[1-9]\d*, \d+ intact \([1-9]\d*/s\)", r"rate: bytes_per_s=0 datagram_echoes_per_s=[1-9]",
      r"stream 0: fin after"],
     [r"datagrams [1-9]\d* echoed"]),
    # Two waves of three set-ups: long enough for both on a loaded machine, as above.
    ("idle sessions held open until the run's end",
     [],
     ["--idle-sessions", "6", "--parallel", "3", "--duration", "3"],
     0,
     [r"idle sessions: 6 open after"],
     []),
    # The client starts its update once it has seen the server's: updates that cross count as
    # one phase change, and a loaded machine can deliver the server's arbitrarily late.
    ("key updates on both sides during an echo",
     ["--key-update-after", "50"],
     ["--key-update-after", "150", "--key-update-after-peer", "--echo", MIB16, "--await-close", "0"],
     0,
     [r"key update started", r"key updates: [2-9]", rf"stream 0: payload {MIB16}/{MIB16} bytes, {SHA}"],
     [r"key update started", r"key updates [1-9]"]),
    ("a NAT rebinding mid-transfer: the server follows the connection",
     [],
     ["--rebind-after", "10", "--echo", MIB16, "--await-close", "0"],
     0,
     [r"rebound after 10 ms: ", rf"stream 0: payload {MIB16}/{MIB16} bytes, {SHA}"],
     [r": now from 127\.0\.0\.1:\d+"]),
    ("a PROXY v2 header before each datagram is cut off by the server",
     [],
     ["--ppv2", "proxy:203.0.113.9:555", "--echo", "1024", "--await-close", "0"],
     0,
     [rf"stream 0: payload 1024/1024 bytes, {SHA}"],
     [r"PROXY v2 header 0d0a0d0a000d0a515549540a2112000ccb007109"]),
]


def start_server(orbel_peer, flags):
    server = Background([orbel_peer, "--role", "server", *flags])
    expect(server.first_line.wait(TIMEOUT), "the server announces its address")
    match = re.match(r"listening on (\S+)$", server.lines[0].strip() if server.lines else "")
    expect(match, "listening line", "".join(server.lines))
    return server, match.group(1)


def wait_for_lines(server, patterns, grace=10):
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline:
        output = "".join(server.lines)
        if all(re.search(pattern, output) for pattern in patterns):
            return
        server.proc.poll()
        if server.proc.returncode is not None:
            return
        time.sleep(0.02)


def run_row(orbel_peer, tmp, name, server_flags, client_flags, status, client_patterns, server_patterns,
            server_exit=0):
    started = time.monotonic()
    server_flags = [flag.replace("{tmp}", tmp) for flag in server_flags]
    client_flags = [flag.replace("{tmp}", tmp) for flag in client_flags]
    server, address = start_server(orbel_peer, server_flags)
    try:
        result = subprocess.run([orbel_peer, "--role", "client", "--connect", address,
                                 "--time-limit", CLIENT_TIME_LIMIT, *client_flags],
                                capture_output=True, text=True, timeout=TIMEOUT)
        client_output = result.stdout + result.stderr
    finally:
        # The server prints what the client's last datagrams bring (its close) once they
        # arrive: it is stopped when its lines are there (all but the summary it prints as it
        # exits), or after a grace period.
        wait_for_lines(server, [p for p in server_patterns if "request mismatches" not in p])
        server_status, server_output = server.stop()
    both = f"{client_output}\n--- server ---\n{server_output}"
    expect(result.returncode == status, f"{name}: client exit status {result.returncode}, not {status}", both)
    expect(server_status == server_exit, f"{name}: server exit status {server_status}, not {server_exit}", both)
    for pattern in client_patterns:
        expect(re.search(pattern, client_output), f"{name}: client prints /{pattern}/", both)
    for pattern in server_patterns:
        expect(re.search(pattern, server_output), f"{name}: server prints /{pattern}/", both)
    print(f"ok: {name} ({time.monotonic() - started:.1f} s)")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with tempfile.TemporaryDirectory() as tmp:
        use_own_home(tmp)
        for row in ROWS:
            run_row(sys.argv[1], tmp, *row)


if __name__ == "__main__":
    main()
