#!/usr/bin/python3
"""The TCP road end to end on loopback: python3-websockets clients on 127.0.0.2 -> HAProxy
(mode tcp, PROXY v2) -> the gateway -> the fake resolver and remote-display server.

    road.py --work <dir> --gateway <kestrune> --resolver <fake_resolver> --server <fake_remote_display_server>
            [--corpus-out <dir>] [scenario...]

Each scenario prints the log lines it matched and "ok" or "FAILED: <why>"; the exit status
is 1 when any failed. Started by run.sh, which builds the Python protobuf module first."""

import argparse
import asyncio
import os
import random
import re
import signal
import socket
import statistics
import sys
import time

import websockets

from harness import (CLIENT_ADDRESS, LATE, WAIT, Failure, Fakes, Gateway, HAProxy, StatsdSink,
                     close_session, decode_request, expect, https_status, merge, open_session, peer_closed,
                     refused_status, run_scenarios, silent_connection, wait_until)

COMPLETED = "[[[[[[[[[[[ Gateway completed ]]]]]]]]]]]"


def statsd_section(sink):
    return {"metrics-reporter-statsd": {"endpoints": [f"127.0.0.1:{sink.port}"]}}


def proxied_road(run, name, drain=0, sections=None, haproxy_options=""):
    """The fakes, a StatsD sink, and the gateway with PROXY v2 on behind HAProxy."""
    fakes = Fakes(run)
    sink = StatsdSink(run)
    config = merge(fakes.config(), statsd_section(sink),
                   {"gateway": {"tcp-enable-ppv2": True, "graceful-shutdown-timeout": drain}}, sections or {})
    gateway = Gateway(run, name, config)
    haproxy = HAProxy(run, f"{name}-haproxy", gateway.port, haproxy_options)
    return fakes, sink, gateway, haproxy


# The metrics exporter stops after the gateway's last line, when StatsD is configured.
METRICS_STOP = "Received shutdown signal, ending metrics thread"


def last_gateway_line(gateway):
    """The log's last line, save the metrics exporter's own stop line after it."""
    lines = [line for line in gateway.log().rstrip("\n").splitlines() if METRICS_STOP not in line]
    return lines[-1]


def stop_cleanly(gateway, report):
    status = gateway.stop()
    expect(status == 0, f"the gateway exited with {status}")
    last = last_gateway_line(gateway)
    expect(last.endswith(COMPLETED), f"the log ends with {last!r}")
    report.line("last line", last)


def expect_counter(sink, name, value, report):
    """The StatsD counter `name`, labelled ProtocolType:WebSocket, summed over the reports."""
    total = sink.total(name)
    expect(total == value, f"{name} is {total}, expected {value}: {sink.matching(name)}")
    report.line("statsd", f"{name} {value} (|c|#ProtocolType:WebSocket)")


def span_fields(gateway, name="Splicer Connection"):
    """The fields of every span called `name` that a JSON event of the gateway carried."""
    found = []
    for event in gateway.json_events():
        for span in event.get("spans", []):
            if span.get("name") == name and span not in found:
                found.append(span)
    return found


async def echo_many(ws, count, sizes, seed):
    """Sends `count` binary messages of random sizes and checks each echo byte for byte,
    with up to 16 in flight."""
    rng = random.Random(seed)
    payloads = [rng.randbytes(rng.randint(*sizes)) for _ in range(count)]
    window = asyncio.Semaphore(16)

    async def send():
        for payload in payloads:
            await window.acquire()
            await ws.send(payload)

    sender = asyncio.create_task(send())
    for index, payload in enumerate(payloads):
        got = await asyncio.wait_for(ws.recv(), WAIT)
        expect(got == payload, f"echo {index} differs ({len(got)} bytes back for {len(payload)})")
        window.release()
    await sender
    return sum(len(p) for p in payloads)


async def ticker(ws, stop, progress, index, period=0.1):
    """Sends a numbered message every `period` until `stop` is set, checking each echo and
    counting it in progress[index]. True when stopped, False when the peer ended the session."""
    sent = 0
    try:
        while not stop.is_set():
            sent += 1
            await ws.send(f"tick {sent}".encode())
            got = await asyncio.wait_for(ws.recv(), WAIT)
            expect(got == f"tick {sent}".encode(), f"expected tick {sent}, got {got[:40]!r}")
            progress[index] += 1
            try:
                await asyncio.wait_for(stop.wait(), period)
            except asyncio.TimeoutError:
                pass
    except websockets.exceptions.ConnectionClosed:
        return False
    return True


def log_seconds(line):
    """The time of day of a text log line ("Dec 13 00:00:08.101 ERROR ..."), in seconds."""
    hours, minutes, seconds = line[7:19].split(":")
    return int(hours) * 3600 + int(minutes) * 60 + float(seconds)


# ---------------------------------------------------------------------------------------
# Scenarios

def happy_path(run, report):
    fakes, sink, gateway, haproxy = proxied_road(run, "happy")

    async def session():
        ws = await open_session(haproxy.port, "T-happy", counter=41)
        client_port = ws.local_address[1]
        moved = await echo_many(ws, 1000, (1000, 100_000), seed=15)
        report.line("echoed", f"1000 binary messages, {moved} bytes each way, byte-exact")
        closing = time.monotonic()
        await ws.close(1000)
        took = time.monotonic() - closing
        expect(ws.close_code == 1000, f"the close came back as {ws.close_code}")
        # After the closing handshake the server side ends the connection (RFC 6455 7.1.1).
        expect(took < LATE, f"the gateway ended the connection {took:.1f} s after the closing handshake")
        report.line("close", f"client sent 1000, received {ws.close_code}; connection ended after {took:.2f} s")
        return client_port

    client_port = asyncio.run(session())
    request = wait_until(lambda: fakes.server_blocks("message"), "the server's first message")[0]
    frame = bytes.fromhex(request.split(" ", 3)[3])
    decoded = decode_request(frame)
    expect(decoded.session_id == "T-happy" and decoded.intermediate_counter == 42,
           f"the server got session {decoded.session_id!r}, counter {decoded.intermediate_counter}")
    report.line("server request", f"session_id {decoded.session_id!r}, intermediate_counter 42 (client sent 41)")

    incoming = gateway.wait_log("New incoming connection from 127.0.0.1:")[0]
    proxy_port = re.search(r"from 127\.0\.0\.1:(\d+) \| Splicer Connection ID: 1$", incoming)
    expect(proxy_port, f"unexpected line {incoming!r}")
    ppv2 = gateway.wait_log("PPv2 Proxy Connection")[0]
    expect(f'proxy_address="127.0.0.1:{proxy_port.group(1)}"' in ppv2, f"proxy_address is not HAProxy's: {ppv2}")
    expect(f'remote_client_address="{CLIENT_ADDRESS}:{client_port}"' in ppv2, f"not the client's address: {ppv2}")
    report.lines("log", [incoming, ppv2])
    spans = span_fields(gateway)
    expect(any(span.get("forwarded_address") == f"{CLIENT_ADDRESS}:{client_port}" for span in spans),
           f"no Splicer Connection span forwards the client's address: {spans}")
    report.line("span", [s for s in spans if s.get("forwarded_address")][0])

    notify = wait_until(lambda: [line for _, line in fakes.resolver.output() if '"ClientIpAddress"' in line],
                        "a notifyEvent naming the client")
    expect(any('"ClientIpAddress":"127.0.0.2"' in line for line in notify), f"notifyEvent bodies: {notify}")
    report.line("notifyEvent", [line for line in notify if "127.0.0.2" in line][0][:160])

    report.lines("log", gateway.wait_log("Splicer Result: Completed without errors"))
    ends = wait_until(lambda: [e for e in gateway.json_events() if e.get("observability_event") == "ConnectionEnd"],
                      "the ConnectionEnd event")
    expect(len(ends) == 1 and ends[0].get("closing_side") == "client", f"ConnectionEnd events: {ends}")
    report.line("json", 'ConnectionEnd closing_side="client"')

    stop_cleanly(gateway, report)
    expect_counter(sink, "ProxyProtocolv2ParseSuccessCount", 1, report)
    haproxy.stop()


def reload_keeps_sessions(run, report):
    fakes, _, gateway, haproxy = proxied_road(run, "reload", sections={"orbel": {"websocket-ping-interval": 2}})
    per_half = 25

    async def sessions():
        stop = asyncio.Event()
        progress = [0] * (2 * per_half)
        old = [await open_session(haproxy.port, f"old-{i}") for i in range(per_half)]
        tickers = [asyncio.create_task(ticker(ws, stop, progress, i)) for i, ws in enumerate(old)]

        gateway.write(merge(gateway.sections, fakes.config(), {"orbel": {"websocket-ping-interval": 1}}))
        gateway.send_signal(signal.SIGHUP)
        await asyncio.to_thread(gateway.wait_log, "New configuration reload", 1)
        new = [await open_session(haproxy.port, f"new-{i}") for i in range(per_half)]
        opened = time.monotonic()
        tickers += [asyncio.create_task(ticker(ws, stop, progress, per_half + i)) for i, ws in enumerate(new)]

        gateway.write("[gateway\nthis is not a configuration\n")
        gateway.send_signal(signal.SIGHUP)
        await asyncio.to_thread(gateway.wait_log, "Error occurred while handling signal")
        gateway.write(merge(gateway.sections, fakes.config(), {"orbel": {"websocket-ping-interval": 1}}))
        gateway.send_signal(signal.SIGHUP)
        await asyncio.to_thread(gateway.wait_log, "New configuration reload", 2)
        # Long enough for two pings 2 s apart on every older session.
        await asyncio.sleep(max(0.0, 4.5 - (time.monotonic() - opened)))
        stop.set()
        stopped = await asyncio.gather(*tickers)
        expect(all(stopped), f"{stopped.count(False)} sessions were ended during the reloads")
        for ws in old + new:
            expect(ws.open, f"a session saw a close ({ws.close_code})")
        await asyncio.gather(*(close_session(ws) for ws in old + new))
        return progress

    counts = asyncio.run(sessions())
    report.lines("log", gateway.lines("New configuration reload") + gateway.lines("Error occurred while handling"))
    expect(len(gateway.lines("New configuration reload")) == 2, "not two reloads")
    report.line("sessions", f"{len(counts)} sessions, {min(counts)}..{max(counts)} echoes each, none lost or closed")

    pings = fakes.pings()
    by_connection = {}
    for connection, at in pings:
        by_connection.setdefault(connection, []).append(at)
    gaps = {c: [b - a for a, b in zip(times, times[1:])] for c, times in by_connection.items()}
    old_gaps = [g for c, gs in gaps.items() if c < per_half for g in gs]
    new_gaps = [g for c, gs in gaps.items() if c >= per_half for g in gs]
    # The median gap of each group: a ping delayed on a busy machine is followed by a short
    # gap (the timer keeps its period), which says nothing about the interval in force.
    expect(old_gaps and 1.6 <= statistics.median(old_gaps) <= 2.6, f"older sessions' ping gaps: {old_gaps}")
    expect(new_gaps and 0.6 <= statistics.median(new_gaps) <= 1.5, f"newer sessions' ping gaps: {new_gaps}")
    report.line("pings", f"older sessions every {statistics.median(old_gaps):.2f} s (median), "
                         f"newer every {statistics.median(new_gaps):.2f} s")
    stop_cleanly(gateway, report)
    haproxy.stop()


def drain(run, report):
    _, sink, gateway, haproxy = proxied_road(run, "drain", drain=3)
    count = 50

    async def sessions():
        live = [await open_session(haproxy.port, f"drain-{i}") for i in range(count)]
        stop = asyncio.Event()
        progress = [0] * count
        tickers = [asyncio.create_task(ticker(ws, stop, progress, i)) for i, ws in enumerate(live)]
        await asyncio.sleep(0.3)
        gateway.send_signal(signal.SIGTERM)
        signalled = time.monotonic()
        at_signal = list(progress)
        report.lines("log", await asyncio.to_thread(
            gateway.wait_log, "Received shutdown signal, scheduling shutdown timer (3 seconds)"))
        status = await refused_status(haproxy.port)
        expect(status == 503, f"a new upgrade got {status}")
        report.line("upgrade", "503")
        report.lines("log", await asyncio.to_thread(
            gateway.wait_log, "Rejecting incoming websocket request (gateway shutting down)"))
        plain = await asyncio.to_thread(https_status, haproxy.port)
        expect(plain == 404, f"GET /x got {plain}")
        report.line("GET /x", "404")
        await asyncio.to_thread(gateway.wait_log, "Connection drain timer expired, initiating shutdown")
        drained = time.monotonic() - signalled
        expect(drained >= 2.9, f"the drain ended {drained:.2f} s after SIGTERM")
        stopped = await asyncio.wait_for(asyncio.gather(*tickers), WAIT)
        expect(not any(stopped), "a session outlived the drain")
        during = [after - before for before, after in zip(at_signal, progress)]
        # Every session kept echoing through the drain; how many echoes fit in its three
        # seconds depends on how busy the machine is.
        expect(min(during) >= 3, f"echoes per session during the drain: {during}")
        codes = {ws.close_code for ws in live}
        return drained, during, codes

    drained, during, codes = asyncio.run(sessions())
    report.lines("log", gateway.lines("Connection drain timer expired"))
    expect(codes == {1006}, f"sessions ended with close codes {codes}, not a bare TCP end")
    report.line("sessions", f"{min(during)}..{max(during)} echoes each in the {drained:.2f} s after SIGTERM, "
                            "then ended without a close frame")
    report.line("log", f"{len(gateway.wait_log('Shutdown notified', count))} x Shutdown notified")
    expect(gateway.wait_exit() == 0, "the gateway did not exit 0")
    last = last_gateway_line(gateway)
    expect(last.endswith(COMPLETED), f"the log ends with {last!r}")
    report.line("last line", last)
    try:
        socket.create_connection(("127.0.0.1", gateway.port), timeout=WAIT).close()
        raise Failure("the gateway's port still accepts")
    except ConnectionRefusedError:
        report.line("connect", f"127.0.0.1:{gateway.port} refused")
    expect_counter(sink, "ConnectionTerminatedShutdownCount", count, report)
    haproxy.stop()


def no_head_of_line_blocking(run, report):
    _, sink, gateway, haproxy = proxied_road(run, "hol")
    silent = silent_connection(gateway.port)
    accepted = gateway.wait_log("| Splicer Connection ID: 1")
    report.lines("log", accepted)
    time.sleep(0.1)  # the delay this scenario is about

    async def session():
        started = time.monotonic()
        ws = await open_session(haproxy.port, "T-hol")
        took = time.monotonic() - started
        await close_session(ws)
        return took

    took = asyncio.run(session())
    # Well inside the silent connection's 7 s wait for its header: the accept loop did not wait.
    expect(took < LATE, f"the client behind a silent connection was confirmed after {took:.2f} s")
    report.line("client", f"confirmed {took:.2f} s after it connected, while the silent one waits")
    discarded = gateway.wait_log("Incoming connection discarded: Timeout expired while extracting ppv2 header")
    waited = log_seconds(discarded[0]) - log_seconds(accepted[0])
    expect(6.9 <= waited <= 7.0 + LATE, f"discarded {waited:.2f} s after the accept")
    expect(peer_closed(silent), "the silent connection was not closed")
    report.lines("log", discarded)
    stop_cleanly(gateway, report)
    expect_counter(sink, "ProxyProtocolv2ParseErrorCount", 1, report)
    haproxy.stop()


def balancer_checks(run, report):
    _, _, gateway, haproxy = proxied_road(run, "checks", haproxy_options="check check-send-proxy inter 500ms")

    async def sessions():
        ws = await open_session(haproxy.port, "T-checks")
        stop = asyncio.Event()
        progress = [0]
        tick = asyncio.create_task(ticker(ws, stop, progress, 0))
        # HAProxy resets a check's connection right after its header, so the gateway may
        # find the peer gone before it reads its address (a sanitizer build is slow enough to
        # do so for every check): that check is discarded earlier, with its own line.
        def checks():
            local = gateway.lines("Unexpected local PPv2 connection from proxy, connection discarder")
            gone = gateway.lines("Incoming connection discarded because cannot retrieve remote address")
            return local + gone if len(local) + len(gone) >= 3 else None

        lines = await asyncio.to_thread(wait_until, checks, "three balancer checks")
        later = await open_session(haproxy.port, "T-checks-2")
        stop.set()
        expect(await tick, "the session was ended during the checks")
        echoes = progress[0]
        expect(ws.open and later.open, "a session closed during the checks")
        await asyncio.gather(close_session(ws), close_session(later))
        return lines, echoes

    lines, echoes = asyncio.run(sessions())
    report.lines("log", lines)
    report.line("sessions", f"{echoes} echoes during the checks; a new session was confirmed after them")
    expect("is DOWN" not in haproxy.process.stderr(), f"HAProxy took the server down: {haproxy.process.stderr()}")
    stop_cleanly(gateway, report)
    haproxy.stop()


def ppv2_off(run, report):
    fakes = Fakes(run)
    sink = StatsdSink(run)
    sections = merge(fakes.config(), statsd_section(sink),
                     {"gateway": {"tcp-max-connections": 2, "graceful-shutdown-timeout": 0}})
    gateway = Gateway(run, "direct", sections, ports=3)
    listening = [gateway.wait_log(f"Listening on '127.0.0.1:{port}' ({i + 1}/3)")[0]
                 for i, port in enumerate(gateway.ports)]
    report.lines("log", listening)

    async def sessions():
        first = await open_session(gateway.ports[0], "direct-1")
        second = await open_session(gateway.ports[1], "direct-2")
        third = await refused_status(gateway.ports[2])
        expect(third == 429, f"the third session got {third}")
        report.line("third session", "429")
        await asyncio.gather(close_session(first), close_session(second))
        await asyncio.to_thread(gateway.wait_log, "Splicer Result: Completed without errors", 2)
        again = await open_session(gateway.ports[2], "direct-4")
        await close_session(again)
        await asyncio.to_thread(gateway.wait_log, "Splicer Result: Completed without errors", 3)
        report.line("sessions", "two admitted, the third refused, one admitted again once they closed")

        no_pem = os.path.join(gateway.dir, "no-pem.txt")
        with open(no_pem, "w") as out:
            out.write("this file holds no PEM block\n")
        gateway.write(merge(gateway.sections, {"gateway": {"tcp-always-throttle": True, "cert-file": no_pem,
                                                           "cert-key-file": no_pem}}))
        gateway.send_signal(signal.SIGHUP)
        report.lines("log", await asyncio.to_thread(
            gateway.wait_log, "Error while reinitializing server from new config: TLS acceptor configuration failed"))
        status = await refused_status(gateway.ports[0])
        expect(status == 429, f"an upgrade after the failed reload got {status}")
        report.line("upgrade after reload", "429 (the shared tracker took tcp-always-throttle)")

    asyncio.run(sessions())
    ids = [int(m.group(1)) for line in gateway.lines("New incoming connection from")
           for m in [re.search(r"Splicer Connection ID: (\d+)$", line)] if m]
    expect(ids[:3] == [1, 2, 3], f"connection ids {ids}")
    direct = gateway.lines("Direct Connection")
    expect(direct and f'client_address="{CLIENT_ADDRESS}:' in direct[0], f"Direct Connection lines: {direct}")
    report.lines("log", gateway.lines("New incoming connection from")[:3] + direct[:1])
    stop_cleanly(gateway, report)
    # One count for each direct connection.
    expect_counter(sink, "ProxyProtocolv2DisabledCount", len(gateway.lines("Direct Connection")), report)


def descriptor_exhaustion(run, report):
    sections = {"gateway": {"graceful-shutdown-timeout": 0, "request-reception-timeout-ms": 1000},
                "resolver": {"url": "https://127.0.0.1:9/"}}
    gateway = Gateway(run, "exhaustion", sections, wrapper=("prlimit", "--nofile=128:128"))
    # A first silent client, let run to its reception deadline, walks the paths the
    # exhaustion takes once while descriptors are free: a sanitizer build's type check opens
    # a pipe the first time it meets a type, which it could not do with none left.
    warm = silent_connection(gateway.port)
    gateway.wait_log("HTTP request was not received on time, aborting")
    warm.close()
    clients = []
    try:
        for _ in range(200):
            clients.append(silent_connection(gateway.port))
        # The silent clients' reception deadline frees descriptors a second later, so a fast
        # gateway may log the error only once; a slow one logs it once a second.
        errors = gateway.wait_log("Cannot accept a new incoming connection: ", 1)
        report.lines("log", errors[:2])
        expect(gateway.process.proc.poll() is None, "the gateway exited")
    finally:
        for sock in clients:
            sock.close()
    def served():
        try:
            return https_status(gateway.port) == 404
        except OSError:
            return False

    wait_until(served, "a request to be served after the clients closed", interval=0.2)
    report.line("after", "the clients closed; the next client's GET /x got 404")
    times = [log_seconds(line) for line in gateway.lines("Cannot accept a new incoming connection: ")]
    gaps = [b - a for a, b in zip(times, times[1:])]
    expect(all(gap >= 0.9 for gap in gaps), f"accept errors closer than a second apart: {gaps}")
    stop_cleanly(gateway, report)


def ppv2_capture(run, report, corpus_out):
    """The PROXY v2 headers HAProxy sends, without TLVs and with them, read by a plain
    listener in the gateway's place; kept in `corpus_out` when given."""
    captured = {}
    for name, options in (("haproxy_plain", ""), ("haproxy_tlvs", "proxy-v2-options unique-id,crc32c,authority")):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        listener.settimeout(WAIT)
        extra = ("    unique-id-format %{+X}o%ci:%cp",) if "unique-id" in options else ()
        haproxy = HAProxy(run, f"capture-{name}", listener.getsockname()[1], options, extra=extra)
        client = silent_connection(haproxy.port)
        conn, _ = listener.accept()
        conn.settimeout(WAIT)
        head = b""
        while len(head) < 16 or len(head) < 16 + int.from_bytes(head[14:16], "big"):
            chunk = conn.recv(4096)
            expect(chunk, "HAProxy closed before its header was complete")
            head += chunk
        header = head[:16 + int.from_bytes(head[14:16], "big")]
        expect(header[:12] == b"\r\n\r\n\x00\r\nQUIT\n" and header[12] == 0x21, f"not a PROXY v2 header: {header!r}")
        captured[name] = header
        report.line(name, header.hex())
        for sock in (client, conn, listener):
            sock.close()
        haproxy.stop()
    expect(len(captured["haproxy_tlvs"]) > len(captured["haproxy_plain"]), "the TLV header carries no TLV")
    if corpus_out:
        for name, header in captured.items():
            with open(os.path.join(corpus_out, name), "wb") as out:
                out.write(header)
        report.line("corpus", f"written to {corpus_out}")


SCENARIOS = {
    "happy_path": happy_path,
    "reload_keeps_sessions": reload_keeps_sessions,
    "drain": drain,
    "no_head_of_line_blocking": no_head_of_line_blocking,
    "balancer_checks": balancer_checks,
    "ppv2_off": ppv2_off,
    "descriptor_exhaustion": descriptor_exhaustion,
    "ppv2_capture": None,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--gateway", required=True)
    parser.add_argument("--resolver", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--corpus-out")
    parser.add_argument("scenarios", nargs="*")
    args = parser.parse_args()
    names = args.scenarios or list(SCENARIOS)
    unknown = [n for n in names if n not in SCENARIOS]
    if unknown:
        sys.exit(f"unknown scenarios {unknown}; known: {list(SCENARIOS)}")
    binaries = {"gateway": args.gateway, "resolver": args.resolver, "server": args.server}

    def play(name, run, report):
        if name == "ppv2_capture":
            ppv2_capture(run, report, args.corpus_out)
        else:
            SCENARIOS[name](run, report)

    return run_scenarios(args.work, binaries, names, play)


if __name__ == "__main__":
    sys.exit(main())
