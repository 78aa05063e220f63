#!/usr/bin/env python3
"""Our QUIC endpoint (hallet_peer) against the reference programs and ngpeer on loopback, one
group of rows per run:

    check_quic_conformance.py gtlsclient|gtlsserver <hallet_peer> <udp_impair>
    check_quic_conformance.py ngpeer <hallet_peer> <ngpeer>

gtlsclient: the reference client downloads from `hallet_peer --h3-bulk` (versions, suites,
64 MiB with its SHA-256, many requests, Retry, resumption and 0-RTT, key update, migration,
Version Negotiation, an impaired road, the idle time-out, stateless resets after a restart).
gtlsserver: `hallet_peer --h3-get` downloads from the reference server. ngpeer: both roles
against ngpeer (bulk and many streams echoed, DATAGRAMs at the largest size, Version
Negotiation, a port change after Retry, PROXY v2 prefixes, stateless resets, ECN).

Rows run on 127.0.0.1 and [::1]; every process runs under a time limit. Every row is run and
reported ("ok: ..." or "FAIL: ..."); the exit status is 1 when any failed. A group whose
reference program is not installed is skipped."""

import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing is left in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_ngpeer import TIMEOUT, Background, make_certificate, use_own_home  # noqa: E402

V4, V6 = "127.0.0.1", "::1"
MIB = 1 << 20


def bracketed(host):
    return f"[{host}]" if ":" in host else host


class Rows:
    """Collects each row's verdict; a failed row prints what it saw."""

    def __init__(self):
        self.failed = []

    def check(self, name, conditions, output):
        """`conditions`: (description, bool) pairs; the row passes when all hold."""
        missing = [what for what, ok in conditions if not ok]
        if missing:
            self.failed.append(name)
            print(f"FAIL: {name}: {'; '.join(missing)}\n--- output ---\n{output[-6000:]}\n---", flush=True)
        else:
            print(f"ok: {name}", flush=True)

    def known(self, name, conditions, output, why):
        """A row where the reference program is the one that deviates: reported, never failed."""
        missing = [what for what, ok in conditions if not ok]
        if missing:
            print(f"known: {name}: {'; '.join(missing)} ({why})\n--- output ---\n{output[-2000:]}\n---", flush=True)
        else:
            print(f"ok: {name}", flush=True)

    def finish(self, group):
        if self.failed:
            print(f"{len(self.failed)} {group} rows failed: {', '.join(self.failed)}")
            sys.exit(1)
        print(f"{group} rows passed")


def shown_if_sanitized(out):
    """A sanitizer's report is printed whatever the row's verdict, for CTest to see."""
    if re.search(r"Sanitizer|runtime error", out):
        print(out, flush=True)
    return out


def run(argv, timeout=TIMEOUT):
    """Runs a client to its end (killed at `timeout`); (exit status, output)."""
    try:
        result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=timeout,
                                errors="replace")
        return result.returncode, shown_if_sanitized(result.stdout)
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
        return None, shown_if_sanitized(out) + f"\n[killed after {timeout} s]"


def listening(server):
    """The port of a server that prints "listening on ADDR:PORT" first."""
    if not server.first_line.wait(TIMEOUT) or not server.lines:
        sys.exit("FAILED: a server did not start\n" + "".join(server.lines))
    match = re.match(r"listening on (.*):(\d+)$", server.lines[0].strip())
    if not match:
        sys.exit("FAILED: no listening line\n" + "".join(server.lines))
    return int(match.group(2))


def hallet_server(hallet_peer, host, *flags, port=0):
    server = Background([hallet_peer, "server", "--listen", f"{bracketed(host)}:{port}", *flags])
    return server, listening(server)


def relay(udp_impair, host, port, *flags):
    """udp_impair in front of host:port, listening on the same family; its port."""
    impair = Background([udp_impair, "--listen", f"{bracketed(host)}:0", "--server", f"{bracketed(host)}:{port}",
                         "--seed", "7", *flags])
    return impair, listening(impair)


def wait_for_line(process, pattern, seconds, count=1):
    """Waits until `count` lines of a running program's output match `pattern`; false after
    `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if sum(1 for line in list(process.lines) if re.search(pattern, line)) >= count:
            return True
        time.sleep(0.02)
    return False


def stop(process):
    _, out = process.stop()
    return shown_if_sanitized(out)


def free_udp_port(host):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def port_taken(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        try:
            s.bind((host, port))
        except OSError:
            return True
    return False


def bulk_digest(size):
    """The SHA-256 of `hallet_peer --h3-bulk size`'s body: `size` bytes of 'x'."""
    digest = hashlib.sha256()
    chunk = b"x" * MIB
    for at in range(0, size, MIB):
        digest.update(chunk[:min(MIB, size - at)])
    return digest.hexdigest()


def file_digest(path):
    if not os.path.exists(path):
        return None
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MIB), b""):
            digest.update(block)
    return digest.hexdigest()


# ---- gtlsclient -> hallet_peer --h3-bulk -------------------------------------------------------

def gtlsclient_rows(hallet_peer, udp_impair, gtlsclient, work):
    rows = Rows()
    download = os.path.join(work, "download")

    def get(host, port, *flags, requests=1, timeout=TIMEOUT, quiet=True, exit_when_done=True):
        shutil.rmtree(download, ignore_errors=True)
        os.makedirs(download)
        argv = [gtlsclient, *(["-q"] if quiet else []), *(["--exit-on-all-streams-close"] if exit_when_done else []),
                "--download", download, "-n", str(requests), *flags, host, str(port),
                f"https://localhost:{port}/bulk"]
        return run(argv, timeout)

    def intact(size):
        return (f"the {size}-byte body's SHA-256", file_digest(os.path.join(download, "bulk")) == bulk_digest(size))

    # (name, host, server flags, body size, client flags, extra checks on the client's output)
    plain = [
        ("v1, 64 MiB", V4, [], 64 * MIB, [], []),
        ("v1, 4 MiB", V6, [], 4 * MIB, [], []),
        ("version 0xff00001d", V4, [], MIB, ["-v", "0xff00001d"], []),
        ("version 0xff000020", V6, [], MIB, ["-v", "0xff000020"], []),
    ]
    for suite in ["AES-128-GCM", "AES-256-GCM", "CHACHA20-POLY1305"]:
        plain.append((f"suite {suite}", V4, [], 256 * 1024,
                      [f"--ciphers=NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+{suite}", "--no-quic-dump",
                       "--no-http-dump"], [rf"Negotiated cipher suite is {suite}\n"]))
    for name, host, server_flags, size, client_flags, patterns in plain:
        server, port = hallet_server(hallet_peer, host, "--h3-bulk", str(size), *server_flags)
        quiet = not patterns
        code, out = get(host, port, *client_flags, quiet=quiet)
        stop(server)
        rows.check(f"gtlsclient -> hallet_peer [{host}] {name}",
                   [("exit status 0", code == 0), intact(size)] +
                   [(f"prints {p}", re.search(p, out) is not None) for p in patterns], out)

    # Many requests on one connection; our Retry followed; the client's key update and
    # migrations: the request goes out after them (--delay-stream), so its answer crosses them.
    server, port = hallet_server(hallet_peer, V4, "--h3-bulk", "1024")
    code, out = get(V4, port, "--no-quic-dump", requests=100, quiet=False)
    rows.check("gtlsclient -> hallet_peer -n 100 on one connection",
               [("exit status 0", code == 0), ("100 responses", len(re.findall(r"\[:status: 200\]", out)) == 100)], out)
    for name, flags, patterns in [
        ("--key-update=1s", ["--key-update=1s", "--delay-stream=2s"],
         [r"Initiate key update", r"pkt rx pkn=\d+ dcid=\S+ type=1RTT k=1"]),
        ("--change-local-addr=1s", ["--change-local-addr=1s", "--delay-stream=2s"], [r"frm rx \d+ 1RTT PATH_RESPONSE"]),
        ("--change-local-addr=1s --nat-rebinding", ["--change-local-addr=1s", "--nat-rebinding", "--delay-stream=2s"],
         [r"frm rx \d+ 1RTT PATH_CHALLENGE"]),
    ]:
        code, out = get(V4, port, "--no-http-dump", *flags, quiet=False)
        rows.check(f"gtlsclient -> hallet_peer {name}",
                   [("exit status 0", code == 0), intact(1024)] +
                   [(f"prints {p}", re.search(p, out) is not None) for p in patterns], out)
    code, out = get(V4, port, "-v", "0x1a2a3a4a", "--timeout=2s", quiet=False, timeout=10)
    rows.check("gtlsclient -v 0x1a2a3a4a -> our Version Negotiation",
               [("ERR_RECV_VERSION_NEGOTIATION", "ERR_RECV_VERSION_NEGOTIATION" in out),
                ("the list names version 1", re.search(r"v=0x00000001", out) is not None)], out)
    # The idle time-out both sides agree on ends the connection once the download is done.
    code, out = get(V4, port, "--timeout=2s", exit_when_done=False, timeout=15)
    timed_out = wait_for_line(server, r"close: timed out", 10)
    server_out = stop(server)
    rows.check("gtlsclient --timeout=2s -> hallet_peer",
               [("the client ends", code is not None), intact(1024),
                ("the server's connection timed out", timed_out)], out + server_out)

    server, port = hallet_server(hallet_peer, V6, "--h3-bulk", str(MIB), "--retry")
    code, out = get(V6, port, "--no-http-dump", quiet=False)
    stop(server)
    rows.check("gtlsclient -> hallet_peer --retry [::1]",
               [("exit status 0", code == 0), intact(MIB), ("a Retry", "type=Retry" in out)], out)

    # Resumption: the first run leaves a ticket and the parameters; the second sends its
    # request as 0-RTT data, which we accept; the third resumes without early data.
    server, port = hallet_server(hallet_peer, V4, "--h3-bulk", str(MIB))
    session, params = os.path.join(work, "session"), os.path.join(work, "params")
    session_flags = [f"--session-file={session}", f"--tp-file={params}", "--no-http-dump"]
    code, out = get(V4, port, *session_flags)
    rows.check("gtlsclient -> hallet_peer: a ticket", [("exit status 0", code == 0), intact(MIB),
                                                      ("a session file", os.path.exists(session))], out)
    for count, (name, flags, early) in enumerate(
            [("0-RTT accepted", [], True), ("--disable-early-data", ["--disable-early-data"], False)], start=1):
        code, out = get(V4, port, *session_flags, *flags, quiet=False)
        resumed = wait_for_line(server, r"handshake done, .*resumed", 5, count)
        rows.check(f"gtlsclient -> hallet_peer resumed, {name}",
                   [("exit status 0", code == 0), intact(MIB), ("the server resumed the session", resumed),
                    ("0-RTT packets" if early else "no 0-RTT packets", ("type=0RTT" in out) == early),
                    ("not rejected", "Early data was rejected" not in out)], out)
    stop(server)

    # Through udp_impair: loss with corruption and reordering, a blackout, and a client whose
    # datagrams stop after the first, which may draw at most three times its bytes.
    for name, impair_flags, size in [
        ("5 % loss, 1 % corruption, reordering", ["--loss", "0.05", "--corrupt", "0.01", "--reorder", "0.05"], 2 * MIB),
        ("a 2 s blackout", ["--blackout", "300:2300"], 16 * MIB),
    ]:
        server, port = hallet_server(hallet_peer, V4, "--h3-bulk", str(size))
        impair, relay_port = relay(udp_impair, V4, port, *impair_flags)
        code, out = get(V4, relay_port)
        stop(impair)
        stop(server)
        rows.check(f"gtlsclient -> udp_impair ({name}) -> hallet_peer",
                   [("exit status 0", code == 0), intact(size)], out)
    server, port = hallet_server(hallet_peer, V4, "--h3-bulk", "1024")
    impair, relay_port = relay(udp_impair, V4, port, "--c2s-first", "1")
    get(V4, relay_port, "--timeout=2s", "--handshake-timeout=2s", timeout=5)
    relay_out = stop(impair)
    stop(server)
    ratio = re.search(r"amplification: server (\d+) bytes / client (\d+) bytes", relay_out)
    rows.check("gtlsclient -> udp_impair (first datagram only) -> hallet_peer",
               [("at most 3x the client's bytes", ratio is not None and
                 0 < int(ratio.group(1)) <= 3 * int(ratio.group(2)))], relay_out)

    # A server restarted on the same port with the same reset key answers the old
    # connection's next packet (the request, held back for three seconds) with a stateless reset.
    key = "5a" * 32
    server, port = hallet_server(hallet_peer, V4, "--h3-bulk", "1024", "--reset-key", key)
    client = Background([gtlsclient, "--no-http-dump", "--timeout=10s", "--delay-stream=3s", V4, str(port),
                         f"https://localhost:{port}/bulk"])
    wait_for_line(client, r"handshake has been confirmed", 5)
    stop(server)
    restarted, _ = hallet_server(hallet_peer, V4, "--h3-bulk", "1024", "--reset-key", key, port=port)
    try:
        client.proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        pass
    out = stop(client)
    stop(restarted)
    rows.check("gtlsclient -> hallet_peer restarted with its reset key",
               [("a stateless reset", re.search(r"pkt rx \d+ SR token=", out) is not None),
                ("the connection ends on it", "ERR_DRAINING" in out)], out)
    rows.finish("gtlsclient")


# ---- hallet_peer --h3-get -> gtlsserver ----------------------------------------------------------

def gtlsserver_rows(hallet_peer, udp_impair, gtlsserver, work):
    rows = Rows()
    key, cert = make_certificate(work)
    htdocs = os.path.join(work, "htdocs")
    os.makedirs(htdocs, exist_ok=True)
    size = 4 * MIB
    with open(os.path.join(htdocs, "bulk"), "wb") as f:
        f.write(b"x" * size)
    digest = bulk_digest(size)

    def reference_server(host, *flags):
        """gtlsserver on a free port of `host` (another test may take the port first: then again)."""
        for _ in range(5):
            port = free_udp_port(host)
            server = Background([gtlsserver, "-q", "-d", htdocs, *flags, host, str(port), key, cert])
            deadline = time.monotonic() + TIMEOUT
            while server.proc.poll() is None and not port_taken(host, port) and time.monotonic() < deadline:
                time.sleep(0.01)
            if server.proc.poll() is None and port_taken(host, port):
                return server, port
            stop(server)
        sys.exit("FAILED: gtlsserver would not start")

    def get(host, port, *flags, timeout=TIMEOUT):
        return run([hallet_peer, "client", "--connect", f"{bracketed(host)}:{port}", "--time-limit", str(timeout - 5),
                    "--h3-get", f"https://localhost:{port}/bulk", "--digest", *flags], timeout)

    def body_check(out):
        return (f"the {size}-byte body intact", re.search(rf"h3: {size} body bytes, FIN, sha256 {digest}", out))

    # (name, host, server flags, client flags, through udp_impair with, exit status, patterns)
    for name, host, server_flags, client_flags, impair, status, patterns in [
        ("v1", V4, [], [], None, 0, [r"ALPN: h3", r"Retry: no"]),
        ("v1", V6, [], [], None, 0, [r"ALPN: h3"]),
        ("-V: Retry followed", V6, ["-V"], [], None, 0, [r"Retry: yes"]),
        ("version 0xff000021", V4, [], ["--version", "0xff000021"], None, 1,
         [r"close: peer doesn't implement any supported version"]),
        ("our key update", V4, [], ["--key-update"], None, 0, [r"key update: started"]),
        # Our client makes its streams only once connected, so it resumes without 0-RTT data.
        ("resumption", V6, [], ["--resume"], None, 0, [r"resumed: no\n(.*\n)*-- again\n(.*\n)*resumed: yes\n"]),
        ("--timeout=2s, idle", V4, ["--timeout=2s"], ["--linger", "10"], None, 0, [r"close: timed out"]),
        ("5 % loss", V4, [], [], ["--loss", "0.05"], 0, []),
        ("datagrams above 1400 bytes dropped", V4, [], [], ["--mtu", "1400"], 0, [r"path MTU: 1[0-9]{3}\n"]),
    ]:
        server, port = reference_server(host, *server_flags)
        impair_process = None
        if impair:
            impair_process, port_to = relay(udp_impair, host, port, *impair)
        code, out = get(host, port_to if impair else port, *client_flags)
        if impair_process:
            stop(impair_process)
        stop(server)
        conditions = [(f"exit status {status}", code == status)]
        if status == 0:
            conditions.append(body_check(out))
        conditions += [(f"prints {p}", re.search(p, out) is not None) for p in patterns]
        if impair and "--mtu" in impair:
            mtu = re.search(r"path MTU: (\d+)", out)
            conditions.append(("path MTU at most 1400", mtu is not None and int(mtu.group(1)) <= 1400))
        rows.check(f"hallet_peer --h3-get -> gtlsserver [{host}] {name}", conditions, out)
    # The reference server reads a draft connection's parameters only under the version-1 code
    # point, while our client sends them under the draft's own (0xffa5).
    server, port = reference_server(V4)
    code, out = get(V4, port, "--version", "0xff00001d")
    stop(server)
    rows.known("hallet_peer --h3-get -> gtlsserver [127.0.0.1] version 0xff00001d",
               [("exit status 0", code == 0), body_check(out)], out,
               "the reference server takes draft parameters only under 0x39")
    rows.finish("gtlsserver")


# ---- ngpeer <-> hallet_peer ---------------------------------------------------------------------

# The first Initial's PROXY v2 header of `--ppv2 proxy:203.0.113.9:555` from 127.0.0.1
# (rotate starts from the same one): version 2 PROXY over UDP/IPv4, 12 address bytes, less
# the destination port (the server's).
PPV2_FIRST = "0d0a0d0a000d0a515549540a" + "2112000c" + "cb007109" + "7f000001" + "022b"


def ecn_validated(out):
    """ngpeer's "ECN sent" line: its marks went on (the peer echoed its counts), and ECT(0)
    came back (the peer kept marking: ours echoed)."""
    match = re.search(r"ECN sent: not-ECT (\d+), ECT\(0\) (\d+), ECT\(1\) 0, CE 0; received: not-ECT (\d+), "
                      r"ECT\(0\) (\d+)", out)
    if not match:
        return ("ECN counts", False)
    sent_plain, sent_ect, received_plain, received_ect = map(int, match.groups())
    return ("ECN marks kept both ways", sent_ect > 9 * sent_plain and received_ect > 9 * received_plain)


def ngpeer_rows(hallet_peer, ngpeer):
    rows = Rows()
    # The largest DATAGRAM our side sends in ngpeer's 1452-byte packets, whatever the id
    # lengths: less the short header (1 + a 20-byte id + a 4-byte number), the tag (16) and
    # the frame's type and length at their largest (9).
    largest = 1452 - 25 - 16 - 9
    echo = [
        ("10 MiB on one stream", V4, ["--echo", str(10 * MIB)], [r"streams: 1 echoed intact"]),
        ("100 streams x 64 KiB", V6, ["--echo", "65536", "--streams", "100"], [r"streams: 100 echoed intact"]),
        (f"1000 DATAGRAMs of {largest} bytes", V4, ["--datagrams", "1000", "--dgram-size", str(largest)],
         [r"datagrams 1000/1000"]),
    ]

    # hallet_peer serving ngpeer.
    for name, host, flags, patterns in echo:
        server, port = hallet_server(hallet_peer, host)
        code, out = run([ngpeer, "client", "--connect", f"{bracketed(host)}:{port}", *flags])
        stop(server)
        rows.check(f"ngpeer -> hallet_peer [{host}] {name}",
                   [("exit status 0", code == 0), ecn_validated(out)] +
                   [(f"prints {p}", re.search(p, out) is not None) for p in patterns], out)
    server, port = hallet_server(hallet_peer, V4, "--retry")
    code, out = run([ngpeer, "client", "--connect", f"127.0.0.1:{port}", "--rebind-after-retry", "--time-limit", "5"])
    stop(server)
    rows.check("ngpeer --rebind-after-retry -> hallet_peer --retry",
               [("rebound", "rebound after Retry" in out),
                ("INVALID_TOKEN", re.search(r"close: closed by peer: 11 \(0xb\)", out) is not None)], out)
    for mode in ["proxy:203.0.113.9:555", "rotate"]:
        server, port = hallet_server(hallet_peer, V4, "--ppv2")
        code, out = run([ngpeer, "client", "--connect", f"127.0.0.1:{port}", "--ppv2", mode, "--echo", "100000"])
        server_out = stop(server)
        headers = re.findall(r"PROXY v2 header ([0-9a-f]+)", server_out)
        rows.check(f"ngpeer --ppv2 {mode} -> hallet_peer",
                   [("exit status 0", code == 0), ("echo intact", "streams: 1 echoed intact" in out),
                    ("the first Initial's header kept", headers == [PPV2_FIRST + f"{port:04x}"])], out + server_out)

    # hallet_peer against an ngpeer server.
    def ngpeer_server(host, *flags):
        server = Background([ngpeer, "server", "--listen", f"{bracketed(host)}:0", *flags])
        return server, listening(server)

    for name, host, flags, patterns in echo:
        server, port = ngpeer_server(host)
        code, out = run([hallet_peer, "client", "--connect", f"{bracketed(host)}:{port}", *flags])
        server_out = stop(server)
        rows.check(f"hallet_peer -> ngpeer [{host}] {name}",
                   [("exit status 0", code == 0), ecn_validated(server_out)] +
                   [(f"prints {p}", re.search(p, out) is not None) for p in patterns], out + server_out)
    # Our client offers only versions it knows, so the server is the one that lacks it.
    server, port = ngpeer_server(V6, "--version", "0xff00001d")
    code, out = run([hallet_peer, "client", "--connect", f"[::1]:{port}", "--time-limit", "5"])
    stop(server)
    rows.check("hallet_peer -> ngpeer --version 0xff00001d: Version Negotiation",
               [("exit status 1", code == 1), ("the list", re.search(r"VN: .*0xff00001d", out) is not None),
                ("no shared version", "close: peer doesn't implement any supported version" in out)], out)
    server, port = ngpeer_server(V4, "--reset-after", "200")
    code, out = run([hallet_peer, "client", "--connect", f"127.0.0.1:{port}", "--echo", str(1 << 30),
                     "--time-limit", "30"])
    stop(server)
    rows.check("hallet_peer -> ngpeer --reset-after 200",
               [("exit status 1", code == 1), ("reset by peer", "reset by peer" in out)], out)
    rows.finish("ngpeer")


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("gtlsclient", "gtlsserver", "ngpeer"):
        sys.exit(__doc__)
    group, hallet_peer, third = sys.argv[1:]
    program = None
    if group != "ngpeer":
        program = shutil.which(group) or next((p for p in (f"/usr/bin/{group}", f"/usr/sbin/{group}")
                                               if os.path.exists(p)), None)
        if program is None or shutil.which("openssl") is None:
            print(f"{group} or openssl is not installed: skipped")
            return
    with tempfile.TemporaryDirectory() as work:
        use_own_home(work)
        if group == "ngpeer":
            ngpeer_rows(hallet_peer, third)
        elif group == "gtlsclient":
            gtlsclient_rows(hallet_peer, third, program, work)
        else:
            gtlsserver_rows(hallet_peer, third, program, work)


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    main()
