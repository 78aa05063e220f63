#!/usr/bin/python3
"""The QUIC road end to end on loopback: orbel_peer clients -> the gateway -> orbel_peer
servers, both peers on an independent QUIC stack, with the fake resolver, a StatsD sink and
the fake disconnection service.

    quic_road.py --work <dir> --gateway <kestrune> --resolver <fake_resolver> --orbel-peer <orbel_peer>
                 --disconnection <fake_disconnection_service> --udp-impair <udp_impair> [scenario...]

Each scenario prints what it matched and "ok" or "FAILED: <why>"; the exit status is 1 when
any failed. Started by run.sh."""

import argparse
import re
import signal
import socket
import sys
import time

from harness import LATE, Process, merge, run_scenarios
from quic_harness import (RELAY_CLOSE, WAIT, DisconnectionService, Failure, Road, expect, expect_lines,
                          reserved_udp, wait_exit, wait_until)
from road import COMPLETED, last_gateway_line, log_seconds

MIB16 = str(16 * 1024 * 1024)
# Seconds a bulk transfer may take: a sanitizer build of the gateway on a loaded machine
# relays a few MiB per second.
LONG = 240
# A session that moves or updates its keys 500 ms into it also echoes datagrams for this many
# seconds, so that traffic flows past both legs' triggers however soon its stream's echo ends.
TRAFFIC_PAST_TRIGGER = "2"
SHA = r"sha256 [0-9a-f]{64} match"
ABORT_ROUTE_NOT_FOUND = "05 00 00 00 00 00 00 00 A2 01 02 08 0A 00 00 00"
ABORT_FORBIDDEN = "05 00 00 00 00 00 00 00 A2 01 02 08 28 00 00 00"


def stop_cleanly(road, report):
    status = road.gateway.stop()
    expect(status == 0, f"the gateway exited with {status}")
    last = last_gateway_line(road.gateway)
    expect(last.endswith(COMPLETED), f"the log ends with {last!r}")
    report.line("last line", last)


def expect_counter(road, name, value, report):
    """The StatsD counter `name` labelled ProtocolType:QUIC, summed over the reports (the
    gateway has stopped, so its last report is in)."""
    total = road.counter(name)
    expect(total == value, f"{name} is {total}, expected {value}: {road.sink.matching(name)}")
    report.line("statsd", f"{name} {value} (|c|#ProtocolType:QUIC)")


def expect_control_datagrams(server, report, busy=False):
    """The relay's control datagrams to the server: at 0, 3 and 6 s from the answer, each with
    the forwarded counter (42) and an RTT. On a `busy` connection DATAGRAM frames may be
    dropped or wait behind the streams, so there only their content is checked."""
    pattern = r"control datagram \d+ at ([\d.]+) s: counter 42, rtt \d+ ms \((13|22) bytes\)"
    try:
        controls = wait_until(lambda: len(server.matches(pattern)) >= 3 and server.matches(pattern),
                              "three control datagrams")
    except Failure as failure:
        raise Failure(f"{failure}; the server printed:\n{server.text()}") from None
    times = [float(m.group(1)) for m in controls]
    if not busy:
        expect(all(abs(t - 3 * i) < 0.6 for i, t in enumerate(times[:3])), f"control datagrams at {times}")
    report.line("server", f"control datagrams at {', '.join(f'{t:.2f}' for t in times)} s, counter 42")


# ---------------------------------------------------------------------------------------
# Scenarios

def happy_path(run, report):
    road = Road(run, "happy", server_flags=["--answer", "confirm:7:features=2", "--expect-session", "T-happy",
                                             "--expect-counter", "42", "--expect-features", "2",
                                             "--expect-ext-data", "ext"])
    text = road.session(["--session-id", "T-happy", "--counter", "41", "--features", "2,2,7", "--ext-data", "ext",
                         "--echo", MIB16, "--streams", "2", "--datagrams", "1000", "--await-close", "20000",
                         # past the third control datagram (6 s), however quickly the echoes end
                         "--hold-main", "7000", "--time-limit", str(LONG)], timeout=LONG + WAIT)
    expect_lines(text, [r"^ALPN: zuk/1\.0$",
                        r"^response bytes: 08 00 00 00 00 00 00 00 52 06 08 07 CA 02 01 02$",
                        r"^stream 0: response confirm: id 7, features \[2\]$",
                        rf"^stream 0: payload {MIB16}/{MIB16} bytes, {SHA}",
                        rf"^stream 4: payload {MIB16}/{MIB16} bytes, {SHA}",
                        rf"^stream 8: payload {MIB16}/{MIB16} bytes, {SHA}",
                        r"^datagrams 1000/1000, 1000 intact",
                        rf"^close: closed by peer: {re.escape(RELAY_CLOSE)}"], "the client")
    report.line("client", "ALPN zuk/1.0; confirm id 7 features [2]; 3 x 16 MiB echoed (SHA-256 match); "
                          "datagrams 1000/1000; closed by the gateway with 42")
    server = road.server
    server.wait_line(r"close: closed by peer: 42 ", "the server to see the relay's close")
    expect_lines(server.text(), [r"handshake done, ALPN zuk/1\.0",
                                 r"request main: session 'T-happy', counter 42, features \[2\], extension data 'ext'",
                                 r"stream 4: request channel 'test::data1': session 'T-happy'",
                                 r"stream 8: request channel 'test::data2': session 'T-happy'",
                                 r"datagrams 1000 echoed",
                                 rf"close: closed by peer: {re.escape(RELAY_CLOSE)}"], "the server")
    expect(not server.matches(r"MISMATCH"), f"the server saw a request differ:\n{server.text()}")
    report.line("server", "ALPN zuk/1.0; counter 42 for 41, features [2] for [2,2,7], extension data 'ext'; "
                          "1000 datagrams echoed; closed with 42")
    expect_control_datagrams(server, report, busy=True)

    gateway = road.gateway
    incoming = road.gateway.wait_log("New incoming connection from 127.0.0.1:")[0]
    expect(re.search(r"New incoming connection from 127\.0\.0\.1:\d+ \| Splicer Connection ID: 1$", incoming),
           f"unexpected line {incoming!r}")
    report.lines("log", [incoming, *road.gateway.wait_log("Splicer Result: Client Completed without errors"),
                         *road.gateway.wait_log("Splicer process completed")])
    notified = wait_until(lambda: road.resolver.notifications("successfulLogin"), "a successfulLogin notification")
    expect("127.0.0.1" in notified[0], f"the notification does not carry the client's IP: {notified[0]}")
    stop_cleanly(road, report)
    expect(gateway.wait_exit() == 0, "the gateway did not exit 0")


# (session id, resolver flag, abort bytes, log text, counter)
REFUSALS = [
    ("T-unknown", "--not-found", ABORT_ROUTE_NOT_FOUND, "Connection initiated error: route not found", None),
    ("T-forbidden", "--forbidden", ABORT_FORBIDDEN, None, "TargetUnreachableErrorCount"),
]


def refusals(run, report):
    flags = ["--session", "*", "--port", "{server_port}"]
    for session, flag, *_ in REFUSALS:
        flags += [flag, session]
    road = Road(run, "refusals", resolver_flags=flags)
    for number, (session, _, abort, text, counter) in enumerate(REFUSALS, start=1):
        out = road.session(["--session-id", session, "--echo", "1024", "--await-close", "10000"])
        expect_lines(out, [rf"^response bytes: {abort}$", r"^stream 0: fin after 16 bytes",
                           r"^close: closed by peer: 0 "], f"the client of {session}")
        report.line(session, f"response bytes {abort}, then a FIN, then close 0")
        if text:
            report.lines("log", road.gateway.wait_log(text))
        body = wait_until(lambda: [b for b in road.resolver.notifications("failedLogin") if session in b],
                          f"a failedLogin notification for {session}")[0]
        expect("127.0.0.1" in body, f"the failedLogin body does not carry the client's IP: {body}")
        report.line("failedLogin", body[:200])
    stop_cleanly(road, report)
    for *_, counter in REFUSALS:
        if counter:
            expect_counter(road, counter, 1, report)


def channel_first(run, report):
    road = Road(run, "channel")
    client = road.client(["--channel", "ns:audio", "--echo", "1024", "--await-close", "10000"])
    report.lines("log", road.gateway.wait_log("'ns::audio' channel instead of main"))
    client.finish()
    expect(not road.resolver.lookups(), f"the resolver was asked: {road.resolver.lookups()}")
    report.line("resolver", "no lookup")
    stop_cleanly(road, report)


# (name, gateway sections, client flags, the gateway's text, seconds from the accept to it)
STALLS = [
    ("no main stream, quic-idle-timeout 2", {"gateway": {"quic-idle-timeout": 2}}, ["--no-main-stream"],
     "Timeout (2s) elapsed waiting for mainchannel stream", 2.0),
    ("4 bytes of the request", {}, ["--partial-header", "4"],
     "Timeout (5s) elapsed waiting for Connection Request transmission", 5.0),
]


def stalls(run, report):
    for name, sections, flags, text, after in STALLS:
        road = Road(run, name.split(",")[0].replace(" ", "-"), sections=sections)
        client = road.client([*flags, "--response-timeout", "20000", "--await-close", "0"])
        accepted = road.gateway.wait_log("| Splicer Connection ID: 1")[0]
        ended = road.gateway.wait_log(text)[0]
        took = log_seconds(ended) - log_seconds(accepted)
        expect(after - 0.2 <= took <= after + LATE, f"{name}: {text!r} {took:.2f} s after the accept")
        report.line(name, f"{took:.2f} s after the accept: {ended[ended.find('Timeout'):][:120]}")
        client.finish()
        stop_cleanly(road, report)
        expect_counter(road, "ClientConnectionRequestTimeoutCount", 1, report)


def reload_mid_transfer(run, report):
    road = Road(run, "reload")
    gateway = road.gateway
    inodes = gateway.udp_socket_inodes()
    expect(len(inodes) == 1, f"the gateway's sockets on its QUIC port: {inodes}")
    client = road.client(["--echo", MIB16, "--datagrams", "100", "--await-close", "0", "--time-limit", str(LONG)])
    road.server.wait_line(r"request main: ", "the server to get the forwarded request")
    gateway.write(merge(gateway.sections, {"gateway": {"quic-zuk-alpn": ["Orbel20Basic"]}}))
    gateway.send_signal(signal.SIGHUP)
    report.lines("log", gateway.wait_log("QUIC: New configuration reload"))
    status, text = client.finish(LONG + WAIT)
    expect(status == 0, f"the live client exited with {status}:\n{text[-3000:]}")
    expect_lines(text, [rf"^stream 0: payload {MIB16}/{MIB16} bytes, {SHA}", r"^datagrams 100/100"], "the live client")
    report.line("live client", "16 MiB echoed intact across the reload, datagrams 100/100")
    after = gateway.udp_socket_inodes()
    expect(after == inodes, f"the QUIC socket changed: {inodes} -> {after}")
    report.line("socket", f"inode {next(iter(inodes))} on port {gateway.quic_port} before and after")
    refused = road.session(["--alpn", "zuk/1.0", "--echo", "1024", "--await-close", "0"], status=None)
    expect_lines(refused, [r"0x178"], "the client offering only zuk/1.0")
    report.line("next client", [line for line in refused.splitlines() if "0x178" in line][0])
    basic = road.session(["--alpn", "orbel/20.0", "--echo", "1024", "--await-close", "0"])
    expect_lines(basic, [r"^ALPN: orbel/20\.0$", rf"^stream 0: payload 1024/1024 bytes, {SHA}"], "the basic client")
    ids = [int(m.group(1)) for line in gateway.lines("New incoming connection from")
           for m in [re.search(r"Splicer Connection ID: (\d+)$", line)] if m]
    expect(ids[:2] == [1, 2], f"connection ids {ids}")
    report.line("ids", ids)
    stop_cleanly(road, report)


def drain(run, report):
    road = Road(run, "drain", sections={"gateway": {"graceful-shutdown-timeout": 2}})
    gateway = road.gateway
    live = road.client(["--idle-sessions", "1", "--duration", "60"])
    live.wait_line(r"^idle sessions: 1 open after")
    gateway.send_signal(signal.SIGTERM)
    signalled = time.monotonic()
    gateway.wait_log("Waiting for '1' connections (timeout: 2 seconds)...")
    late = road.client(["--setups", "1", "--time-limit", "30"])
    status = wait_exit(gateway.process, 8.0 + LATE - (time.monotonic() - signalled) + 1.0)
    took = time.monotonic() - signalled
    expect(status == 0 and took <= 8.0 + LATE, f"the gateway exited with {status} {took:.1f} s after SIGTERM")
    order = ["Received a shutdown control message", "Waiting for '1' connections (timeout: 2 seconds)...",
             "Timeout expired", "Forcing closing 1 connections...", "Gateway shutdown. Aborting splicer connection",
             "QUIC: Ended", COMPLETED]
    log = gateway.log()
    positions = [log.find(text) for text in order]
    expect(all(p >= 0 for p in positions) and positions == sorted(positions),
           f"the drain's lines are missing or out of order: {list(zip(order, positions))}\n{log[-4000:]}")
    report.lines("log", [next(line for line in log.splitlines() if text in line) for text in order])
    report.line("exit", f"0, {took:.1f} s after SIGTERM")
    live.process.send_signal(signal.SIGTERM)
    _, live_text = live.finish()
    expect_lines(live_text, [re.escape(RELAY_CLOSE)], "the live client")
    road.server.wait_line(re.escape(RELAY_CLOSE), "the server to see the relay's close")
    _, late_text = late.finish()
    expect_lines(late_text, [r"\(0x2\)"], "the client that tried during the drain")
    report.line("late client", [line for line in late_text.splitlines() if "0x2)" in line][0])


def disconnection(run, report):
    service = DisconnectionService(run, ["T-bye"])
    road = Road(run, "disconnection", extra_sections=[service.section()])
    live = road.client(["--session-id", "T-bye", "--idle-sessions", "1", "--duration", "60"])
    live.wait_line(r"^idle sessions: 1 open after")
    report.lines("log", road.gateway.wait_log("Notified session disconnection request"))
    road.server.wait_line(re.escape(RELAY_CLOSE), "the server to see the relay's close")
    # The client's leg may close a moment after the server's: the client ends by itself once
    # its only session is closed, so it is waited for, not stopped.
    _, text = live.finish()
    expect_lines(text, [re.escape(RELAY_CLOSE)], "the client")
    report.line("peers", "both closed with 42")
    stop_cleanly(road, report)
    confirmations = service.requests("T-bye")
    report.lines("service", confirmations)


def long_session(run, report):
    road = Road(run, "long")
    live = road.client(["--counter", "41", "--idle-sessions", "1", "--duration", str(12.5 + LATE)])
    live.wait_line(r"^idle sessions: 1 open after")
    accepted = road.gateway.wait_log("| Splicer Connection ID: 1")[0]
    network = road.gateway.wait_log("Connection client network report: Connection Stats { rtt: ")[0]
    after = log_seconds(network) - log_seconds(accepted)
    expect(9.5 <= after <= 10.0 + LATE, f"the first network report came {after:.2f} s after the accept")
    report.line("log", f"{after:.2f} s after the accept: {network[network.find('Connection client'):][:100]}")
    events = wait_until(lambda: [e for e in road.gateway.json_events()
                                 if e.get("observability_event") == "NetworkStats"], "a NetworkStats event")
    report.line("json", str(events[0])[:200])
    expect_control_datagrams(road.server, report)
    live.finish()
    stop_cleanly(road, report)


# (client --ppv2 mode, the gateway's text for a refused one, or None: relayed from the header's source)
PPV2 = [
    ("proxy:203.0.113.9:555", None),
    ("rotate:203.0.113.9:555", None),
    ("none", "ExpectedPPv2"),
    ("local", "UnexpectedPPv2LocalConnection"),
]


def ppv2(run, report):
    # Without Retry the connection starts from the client's first datagram, so `rotate`'s first
    # header (port 555) is the one that must stick; its later datagrams carry 556, 557, ...
    road = Road(run, "ppv2", sections={"gateway": {"quic-enable-ppv2": True, "quic-use-retry": False}})
    gateway = road.gateway
    for number, (mode, refused) in enumerate(PPV2, start=1):
        session = f"T-ppv2-{number}"
        text = road.session(["--session-id", session, "--ppv2", mode, "--echo", "1024", "--await-close", "0"],
                            status=None if refused else 0)
        if refused:
            lines = wait_until(lambda: gateway.connection_lines(refused, number), f"{refused} for connection {number}")
            report.line(mode, lines[0][lines[0].find("Splicer Connection"):][:200])
            continue
        expect_lines(text, [rf"^stream 0: payload 1024/1024 bytes, {SHA}"], f"the client with --ppv2 {mode}")
        line = wait_until(lambda: gateway.connection_lines("PPv2 Proxy Connection", number),
                          f"the PPv2 line of connection {number}")[0]
        expect('remote_client_address="203.0.113.9:555"' in line, f"{mode}: {line}")
        report.line(mode, line[line.find("PPv2 Proxy Connection"):][:200])
        spans = [span for event in gateway.json_events() for span in event.get("spans", [])
                 if span.get("name") == "Splicer Connection" and span.get("id") in (number, str(number))]
        expect(any(span.get("forwarded_address") == "203.0.113.9:555" for span in spans),
               f"{mode}: no span of connection {number} forwards 203.0.113.9:555: {spans[:3]}")
        bodies = wait_until(lambda: [b for b in road.resolver.notifications("successfulLogin") if session in b],
                            f"the login notification of {session}")
        expect(all("203.0.113.9" in body for body in bodies), f"{mode}: notifications {bodies}")
    report.line("notifications", "carry 203.0.113.9")
    # With the switch off (a reload turns it off), a prefixed datagram is not QUIC: the client
    # gets no answer and no task starts.
    gateway.write(merge(gateway.sections, {"gateway": {"quic-enable-ppv2": False}}))
    gateway.send_signal(signal.SIGHUP)
    gateway.wait_log("QUIC: New configuration reload")
    text = road.session(["--ppv2", "proxy:203.0.113.9:555", "--echo", "1024", "--time-limit", "2"], status=1)
    expect(not re.search(r"^ALPN: ", text, re.MULTILINE), f"a prefixed client was answered:\n{text}")
    expect_lines(text, [r"^timed out after "], "the prefixed client")
    report.line("switch off", "a prefixed client gets no handshake: "
                + next(line for line in text.splitlines() if line.startswith("timed out")))
    stop_cleanly(road, report)
    expect_counter(road, "NetworkConnectionRequestCount", len(PPV2), report)


def throttling(run, report):
    road = Road(run, "always", sections={"gateway": {"quic-always-throttle": True}})
    text = road.session(["--echo", "1024", "--await-close", "0", "--response-timeout", "5000"], status=None)
    line = road.gateway.wait_log("discarded by throttler: ")[0]
    expect(re.search(r"Incoming connection \(from: 127\.0\.0\.1:\d+\) discarded by throttler: ", line), line)
    report.line("always-throttle", line[line.find("Incoming connection"):][:160])
    expect(not re.search(r"stream 0: response", text), f"a throttled client got a response:\n{text}")
    stop_cleanly(road, report)

    road = Road(run, "limit", sections={"gateway": {"quic-max-connections": 2}})
    gateway = road.gateway
    live = road.client(["--idle-sessions", "2", "--parallel", "2", "--duration", "60"])
    live.wait_line(r"^idle sessions: 2 open after")
    for phase in ("limit 2", "after a reload to 3"):
        text = road.session(["--setups", "1", "--time-limit", "20"], status=None)
        expect_lines(text, [r"\(0x2\)"], f"the third client, {phase}")
        report.line(phase, [line for line in text.splitlines() if "(0x2)" in line][0])
        if phase == "limit 2":
            gateway.write(merge(gateway.sections, {"gateway": {"quic-max-connections": 3}}))
            gateway.send_signal(signal.SIGHUP)
            gateway.wait_log("QUIC: New configuration reload")
    live.process.send_signal(signal.SIGTERM)
    live.finish()
    stop_cleanly(road, report)


# (client flags, what it prints)
HANDSHAKES = [
    (["--echo", "1024", "--await-close", "0"], [r"^Retry: yes$", rf"^stream 0: payload 1024/1024 bytes, {SHA}"]),
    (["--rebind-after-retry", "--echo", "1024", "--await-close", "0"], [r"\(0xb\)"]),
    (["--version", "0x1a2a3a4a"], [r"^VN: (0x[0-9a-f]{8} )*0x00000001\b"]),
    (["--alpn", "h3", "--echo", "1024", "--await-close", "0"], [r"\(0x178\)"]),
]


def handshakes(run, report):
    road = Road(run, "handshakes", sections={"gateway": {"quic-use-retry": True}})
    for flags, patterns in HANDSHAKES:
        text = road.session(flags, status=None)
        expect_lines(text, patterns, f"the client with {' '.join(flags)}")
        report.line(" ".join(flags[:2]), "; ".join(line for line in text.splitlines()
                                                     if any(re.search(p, line) for p in patterns)))
    stop_cleanly(road, report)


def key_update(run, report):
    road = Road(run, "keys", server_flags=["--key-update-after", "500"])
    text = road.session(["--key-update-after", "500", "--echo", MIB16, "--datagrams", "0", "--duration", TRAFFIC_PAST_TRIGGER,
                         "--await-close", "0", "--time-limit", str(LONG)], timeout=LONG + WAIT)
    expect_lines(text, [r"key updates: [1-9]", rf"^stream 0: payload {MIB16}/{MIB16} bytes, {SHA}"], "key updates")
    road.server.wait_line(r"key updates [1-9]", "the server's key updates")
    expect("KEY_UPDATE_ERROR" not in text + road.server.text() and "(0xe)" not in text + road.server.text(),
           "a KEY_UPDATE_ERROR")
    report.line("key update", "on both legs after 500 ms, no KEY_UPDATE_ERROR; 16 MiB echoed intact")
    stop_cleanly(road, report)


def loss(run, report):
    road = Road(run, "loss")
    impair = Process(run, "udp_impair", [run.binaries["udp_impair"], "--server", f"127.0.0.1:{road.gateway.quic_port}",
                                         "--loss", "0.05", "--corrupt", "0.01", "--seed", "7"])
    impair_port = int(impair.wait_line(r"^listening on 127\.0\.0\.1:(\d+)").group(1))
    client = road.client(["--echo", MIB16, "--await-close", "0", "--time-limit", str(LONG)], port=impair_port)
    status, text = client.finish(LONG + WAIT)
    expect(status == 0, f"the client through udp_impair exited with {status}:\n{text[-3000:]}")
    expect_lines(text, [rf"^stream 0: payload {MIB16}/{MIB16} bytes, {SHA}"], "the client through udp_impair")
    report.line("loss", "5 % loss, 1 % corruption on the client leg: 16 MiB intact")
    stop_cleanly(road, report)


def rebinding(run, report):
    road = Road(run, "rebinding")
    text = road.session(["--rebind-after", "500", "--echo", MIB16, "--datagrams", "0", "--duration", TRAFFIC_PAST_TRIGGER,
                         "--await-close", "0", "--time-limit", str(LONG)], timeout=LONG + WAIT)
    expect_lines(text, [r"rebound after 500 ms: ", rf"^stream 0: payload {MIB16}/{MIB16} bytes, {SHA}"], "rebinding")
    report.line("rebinding", "the client moved after 500 ms; 16 MiB echoed intact")
    # A quiet client moves: its short echo is long done, and its first packet from the new
    # port is its stream's FIN, which must come back without the client sending more.
    text = road.session(["--rebind-after", "500", "--echo", "1024", "--hold-main", "1500", "--await-close", "0"])
    expect_lines(text, [r"rebound after 500 ms: ", r"^stream 0: fin after ", rf"^stream 0: payload 1024/1024 bytes, {SHA}"],
                 "the quiet client's rebinding")
    report.line("quiet rebinding", "the client moved while quiet; its FIN came back")
    stop_cleanly(road, report)


def silent_servers(run, report):
    silent = [reserved_udp("127.0.0.1"), None]
    port = silent[0].getsockname()[1]
    silent[1] = reserved_udp("127.0.0.2", port)
    try:
        road = Road(run, "silent", sections={"orbel": {"quic-establish-timeout": 1}},
                    resolver_flags=["--session", "*", "--host", "127.0.0.1", "--host", "127.0.0.2", "--port", str(port)])
        text = road.session(["--echo", "1024", "--await-close", "10000"], status=None)
        warns = road.gateway.wait_log("failed with error: ", 2)
        expect(all(re.search(r"Attempt [12]: Connection to server .* failed with error: .*\.$", w) for w in warns),
               f"attempt lines: {warns}")
        gap = log_seconds(warns[1]) - log_seconds(warns[0])
        expect(0.8 <= gap <= 1.0 + LATE, f"the attempts failed {gap:.2f} s apart")
        report.lines("log", [w[w.find("Attempt"):][:200] for w in warns])
        report.lines("log", road.gateway.wait_log(
            "ORBELServerConnState=Pre-Connect, ORBELServer=Unreachable, TargetMachine=Unreachable"))
        expect_lines(text, [r"^response bytes: 05 00 00 00 00 00 00 00 A2 01 "], "the client")
        report.line("client", [line for line in text.splitlines() if line.startswith("response bytes")][0])
        stop_cleanly(road, report)
        # Counted once per connection, from its final error: the last attempt's time-out,
        # on the server's side and during the handshake.
        expect_counter(road, "TargetConnectionTimeoutCount", 1, report)
        expect_counter(road, "TargetNetworkConnectionErrorCount", 1, report)
    finally:
        for sock in silent:
            sock.close()


# The VmRSS growth (KiB) a flood may cause: a sanitizer build keeps what it freed in
# quarantine, so "flat" is a bound well below what kept state for each datagram would take.
FLOOD_RSS_KIB = 64 * 1024
# The stateless resets' minimum interval.
RESET_INTERVAL = 0.020
FLOOD_SUMMARY = (r"^flood: sent (?P<sent>\d+) [\w ]+ in [\d.]+ s from \d+ ports; answers: retries (?P<retries>\d+) "
                 r"\((?P<distinct>\d+) distinct clients\), resets (?P<resets>\d+), other (?P<other>\d+); "
                 r"first at (?P<first>[\d.]+) s, last at (?P<last>[\d.]+) s$")


def flood(road, kind, count):
    """Runs one orbel_peer flood against the gateway: its summary line and counts."""
    text = road.session(["--flood", f"{kind}:{count}", "--duration", "1"])
    match = re.search(FLOOD_SUMMARY, text, re.MULTILINE)
    expect(match, f"the {kind} flood printed no summary:\n{text}")
    counts = {key: float(value) if key in ("first", "last") else int(value) for key, value in match.groupdict().items()}
    expect(counts["sent"] == count, f"the flood sent {counts['sent']} of {count}")
    return match.group(0), counts


def floods(run, report):
    """Initials from clients that never follow up, then short packets naming an id no
    connection has, each from 8 source ports: one Retry per Initial, resets no more often than
    their interval, no task, no memory kept; a real client is served afterwards."""
    road = Road(run, "floods", sections={"gateway": {"quic-use-retry": True}})
    gateway = road.gateway
    before = gateway.rss_kib()
    line, counts = flood(road, "initials", 200)
    expect(counts["retries"] == 200 and counts["distinct"] == 200 and counts["resets"] + counts["other"] == 0,
           f"answers to 200 Initials: {line}")
    report.line("initials", line)
    line, counts = flood(road, "cids", 3000)
    # The resets left at least an interval apart; seen from here, delivery may bring the first
    # and the last a little closer: one more for that.
    allowed = int((counts["last"] - counts["first"]) / RESET_INTERVAL) + 2
    expect(1 <= counts["resets"] <= allowed and counts["retries"] <= 1 and counts["other"] == 0,
           f"at most {allowed} resets expected: {line}")
    report.line("unknown ids", f"{line} (at most {allowed} allowed)")
    after = gateway.rss_kib()
    expect(after - before <= FLOOD_RSS_KIB, f"VmRSS grew from {before} to {after} KiB across the floods")
    report.line("VmRSS", f"{before} KiB before, {after} KiB after")
    expect(not gateway.lines("New incoming connection"), "a flood started a task")
    text = road.session(["--echo", "1024", "--await-close", "0"])
    expect_lines(text, [r"^Retry: yes$", rf"^stream 0: payload 1024/1024 bytes, {SHA}"], "the client after the floods")
    report.line("client", "Retry, then 1 KiB echoed")
    stop_cleanly(road, report)
    expect_counter(road, "NetworkConnectionRequestCount", 1, report)


def unread_abort(run, report):
    """A refused client that never acknowledges the abort: the gateway lingers 2 s for it,
    then closes."""
    road = Road(run, "unread-abort",
                resolver_flags=["--session", "*", "--port", "{server_port}", "--not-found", "T-mute"])
    client = road.client(["--session-id", "T-mute", "--mute-after-request", "--await-close", "10000"])
    _, text = client.finish()
    expect_lines(text, [rf"^response bytes: {ABORT_ROUTE_NOT_FOUND}$", r"^close: closed by peer: 0 "], "the client")
    times = {key: next((at for at, line in client.process.output() if line.startswith(key)), None)
             for key in ("response bytes: ", "close: ")}
    took = times["close: "] - times["response bytes: "]
    expect(1.8 <= took <= 2.0 + LATE, f"the close came {took:.2f} s after the abort")
    report.line("client", f"abort read, never acknowledged; close 0 {took:.2f} s later")
    report.lines("log", road.gateway.wait_log("Connection initiated error: route not found"))
    stop_cleanly(road, report)


def server_never_answers(run, report):
    """A server that completes its handshake and never answers the request: the wait for its
    response ends at the orbel section's quic-idle-timeout, a server-side time-out."""
    # Keep-alives under the idle time-out keep the server leg open, so only the response wait
    # can end it (with the default 5 s, the leg's own 2 s idle time-out would race it).
    road = Road(run, "never", sections={"orbel": {"quic-idle-timeout": 2, "quic-keep-alive-interval": 1}},
                server_flags=["--answer", "never"])
    client = road.client(["--echo", "1024", "--await-close", "10000", "--response-timeout", "20000"])
    road.server.wait_line(r"request main: ", "the server to get the forwarded request")
    forwarded = next(at for at, line in road.server.process.output() if "request main: " in line)
    line = road.gateway.wait_log("Timeout (2s) elapsed waiting for Connection Response")[0]
    took = time.monotonic() - forwarded
    expect("[ConnectionClosed(Timeout) - ServerSide] Timeout (2s) elapsed waiting for Connection Response" in line,
           f"unexpected line {line!r}")
    expect(1.8 <= took <= 2.0 + LATE, f"the time-out came {took:.2f} s after the request reached the server")
    report.line("log", f"{took:.2f} s after the request: {line[line.find('[ConnectionClosed'):][:160]}")
    _, text = client.finish()
    expect(not re.search(r"^response bytes: ", text, re.MULTILINE), f"the client got a response:\n{text}")
    # The exchange failed before the relay: the connections are let go, not closed with 42.
    expect_lines(text, [r"^close: closed by peer: 0 "], "the client")
    report.lines("client", [line for line in text.splitlines() if line.startswith(("stream 0", "close: "))])
    stop_cleanly(road, report)
    expect_counter(road, "TargetConnectionTimeoutCount", 1, report)


def silent_resolver(run, report):
    """A resolver whose port takes connections and never answers: the resolver client's own
    time-out ends the lookup as ResolverUnreachable, and the client gets no abort."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    try:
        url = f"https://127.0.0.1:{listener.getsockname()[1]}/"
        road = Road(run, "silent-resolver", extra_sections=[{"resolver": {"url": url, "http-establish-timeout": 1,
                                                                             "max-request-duration": 1}}])
        text = road.session(["--echo", "1024", "--await-close", "10000"], status=None)
        expect(not re.search(r"^response bytes: ", text, re.MULTILINE), f"the client got an abort:\n{text}")
        expect_lines(text, [r"^stream 0: fin before a response$", r"^close: closed by peer: 0 "], "the client")
        report.line("client", "a FIN without a response, then close 0")
        line = road.gateway.wait_log("Connection initiated error: resover unreachable ")[0]
        expect("resover unreachable [ConnectionTerminated(ResolverUnreachable)] Resolver connection error: " in line,
               f"unexpected line {line!r}")
        report.line("log", line[line.find("Connection initiated"):][:160])
        stop_cleanly(road, report)
        expect_counter(road, "SessionResolverConnectionErrorCount", 1, report)
    finally:
        listener.close()


def demo(run, report):
    """The one-command walk-through (scripts/demo-quic.sh): a 16 MiB echo with 100 datagrams
    and a SIGHUP in the middle, a session the resolver does not know, then SIGTERM; prints
    the transcripts, the socket's inode around the reload and the gateway's QUIC lines."""
    road = Road(run, "demo", resolver_flags=["--session", "*", "--port", "{server_port}", "--not-found", "T-unknown"])
    gateway = road.gateway
    before = gateway.udp_socket_inodes()
    client = road.client(["--session-id", "T-demo", "--echo", MIB16, "--datagrams", "100", "--await-close", "10000",
                          "--time-limit", str(LONG)])
    road.server.wait_line(r"request main: ", "the server to get the forwarded request")
    gateway.send_signal(signal.SIGHUP)
    gateway.wait_log("QUIC: New configuration reload")
    status, echo = client.finish(LONG + WAIT)
    after = gateway.udp_socket_inodes()
    unknown = road.session(["--session-id", "T-unknown", "--echo", "1024", "--await-close", "10000"])
    stopped = gateway.stop()
    for title, text in (("client T-demo (SIGHUP sent mid-transfer)", echo), ("client T-unknown", unknown)):
        print(f"--- {title}")
        print("\n".join(line for line in text.strip().splitlines() if not line.startswith("rate:")))
    print(f"--- UDP socket on 127.0.0.1:{gateway.quic_port}: inode {sorted(before)} before SIGHUP, "
          f"{sorted(after)} after")
    print("--- the gateway's QUIC lines")
    print("\n".join(line for line in gateway.log().splitlines() if "QUIC" in line and "Registering metric" not in line))
    print(f"--- exit {stopped}")
    expect(status == 0, f"the echo client exited with {status}")
    expect_lines(echo, [rf"^stream 0: payload {MIB16}/{MIB16} bytes, {SHA}", r"^datagrams 100/100",
                        rf"^close: closed by peer: {re.escape(RELAY_CLOSE)}"], "the echo client")
    expect_lines(unknown, [rf"^response bytes: {ABORT_ROUTE_NOT_FOUND}$"], "the unknown session's client")
    expect(before == after and len(before) == 1, "the socket changed across the reload")
    expect(stopped == 0, f"the gateway exited with {stopped}")


SCENARIOS = {
    "happy_path": happy_path,
    "refusals": refusals,
    "channel_first": channel_first,
    "stalls": stalls,
    "reload_mid_transfer": reload_mid_transfer,
    "drain": drain,
    "disconnection": disconnection,
    "long_session": long_session,
    "ppv2": ppv2,
    "throttling": throttling,
    "handshakes": handshakes,
    "key_update": key_update,
    "loss": loss,
    "rebinding": rebinding,
    "silent_servers": silent_servers,
    "floods": floods,
    "unread_abort": unread_abort,
    "server_never_answers": server_never_answers,
    "silent_resolver": silent_resolver,
    "demo": demo,
}


# Scenarios that show a fault of the gateway today: run only when named, so that the rest
# stays a reliable check; each passes once its fault is mended.
KNOWN_FAULTS = {
}


def main():
    parser = argparse.ArgumentParser()
    for flag in ("--work", "--gateway", "--resolver", "--orbel-peer", "--disconnection", "--udp-impair"):
        parser.add_argument(flag, required=True)
    parser.add_argument("scenarios", nargs="*")
    args = parser.parse_args()
    # The demo and the known faults run only when named.
    names = args.scenarios or [name for name in SCENARIOS if name != "demo" and name not in KNOWN_FAULTS]
    for name in KNOWN_FAULTS:
        if name not in names:
            print(f"== {name}\n   not run (known fault: {KNOWN_FAULTS[name]})", flush=True)
    unknown = [n for n in names if n not in SCENARIOS]
    if unknown:
        sys.exit(f"unknown scenarios {unknown}; known: {list(SCENARIOS)}")
    binaries = {"gateway": args.gateway, "resolver": args.resolver, "orbel_peer": args.orbel_peer,
                "disconnection": args.disconnection, "udp_impair": args.udp_impair}
    return run_scenarios(args.work, binaries, names, lambda name, run, report: SCENARIOS[name](run, report))


if __name__ == "__main__":
    sys.exit(main())
