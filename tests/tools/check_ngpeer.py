#!/usr/bin/env python3
"""Runs ngpeer's server against its client on loopback, and against the reference programs
(gtlsserver, gtlsclient) where they are installed.

    check_ngpeer.py <ngpeer> [<udp_impair>]

Every process runs under a time limit; a server is stopped by SIGTERM once its client is
done, and must exit 0. Against the reference programs only what needs no HTTP/3 from us is
checked: handshakes with ALPN h3, Retry, Version Negotiation. With udp_impair, the two ngpeers
also talk across an impaired road."""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

# How long one client run or server start may take: a sanitizer build moving tens of MiB on a
# machine busy with other tests can need minutes; only a failing run waits that long.
TIMEOUT = 240


def use_own_home(directory):
    """Points HOME and XDG_CONFIG_HOME of every program started from here on into `directory`:
    they find an empty home there, never the user's, and leave nothing in the user's."""
    home = os.path.join(directory, "home")
    os.makedirs(os.path.join(home, ".config"))
    os.environ["HOME"] = home
    os.environ["XDG_CONFIG_HOME"] = os.path.join(home, ".config")


def expect(condition, what, output=""):
    if not condition:
        sys.exit(f"FAILED: {what}\n--- output ---\n{output}")


class Background:
    """A program whose output is collected while it runs."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.first_line = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line)
            self.first_line.set()
        self.first_line.set()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            sys.exit("FAILED: a server outlived SIGTERM")
        self.thread.join(TIMEOUT)
        return self.proc.returncode, "".join(self.lines)


def ngpeer_server(ngpeer, *args, listen="127.0.0.1:0"):
    server = Background([ngpeer, "server", "--listen", listen, *args])
    expect(server.first_line.wait(TIMEOUT), "the server announces its address")
    match = re.match(r"listening on (.*):(\d+)$", server.lines[0].strip() if server.lines else "")
    expect(match, "listening line", "".join(server.lines))
    return server, match.group(1), match.group(2)


def client(argv, timeout=TIMEOUT):
    result = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    return result.returncode, result.stdout + result.stderr


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def check_against_itself(ngpeer, keylog):
    # (server flags, listen address, client flags, client exit status, patterns in the client's
    # output, patterns in the server's output)
    cases = [
        ([], "127.0.0.1:0",
         ["--echo", "1048576", "--streams", "4", "--datagrams", "200", "--dgram-size", "1200", "--keylog", keylog],
         0, [r"ALPN: zuk/1\.0", r"Retry: no", r"stream 12: fin after 1048576 bytes, sent 1048576, sha256 match",
             r"streams: 4 echoed intact", r"datagrams 200/200 \(\d+/s\), 200 intact", r"close: closed locally: 0",
             r"ECN sent: not-ECT \d+, ECT\(0\) [1-9]\d*, ECT\(1\) 0, CE 0; received: not-ECT \d+, ECT\(0\) [1-9]\d*"],
         [r"streams 4, 4 with FIN, 0 reset, 4194304 bytes echoed", r"datagrams 200 echoed", r"close: closed by peer: 0"]),
        ([], "[::1]:0", ["--echo", "65536", "--streams", "100"],
         0, [r"streams: 100 echoed intact"], [r"streams 100, 100 with FIN"]),
        # A dual-stack server marks what it sends to an IPv4 client too.
        ([], "[::]:0", ["--echo", "100000"],
         0, [r"streams: 1 echoed intact", r"received: not-ECT \d+, ECT\(0\) [1-9]"], []),
        (["--version", "1"], "127.0.0.1:0", ["--version", "0x1a2a3a4a", "--time-limit", "5"],
         1, [r"VN: 0x00000001\n", r"Retry: no", r"close: version negotiation: no shared version"], []),
        # Stream data, not datagrams: the library arms no probe timer for a flight of datagrams
        # alone, so a datagram-only client may fall silent and never draw a reset.
        (["--retry", "--reset-after", "200"], "127.0.0.1:0", ["--echo", "1073741824", "--time-limit", "30"],
         1, [r"Retry: yes", r"close: reset by peer"], [r"forgotten, answering with stateless resets"]),
        (["--retry"], "127.0.0.1:0", ["--rebind-after-retry", "--time-limit", "2"],
         1, [r"rebound after Retry: 0\.0\.0\.0:\d+ -> 0\.0\.0\.0:\d+", r"timed out"], []),
        ([], "127.0.0.1:0", ["--handshakes", "20", "--parallel", "4"],
         0, [r"handshakes: 20 done, 0 failed"], []),
        # Each connection from the same port as the one before: the server takes the new
        # Initial rather than answering with the closed connection's close until it expires.
        ([], "127.0.0.1:0", ["--handshakes", "3", "--bind", f"127.0.0.1:{free_udp_port()}", "--time-limit", "5"],
         0, [r"handshakes: 3 done, 0 failed"], []),
        # Keep-alives hold idle connections past a one-second idle time-out (the delay is the
        # test); all twenty must have echoed before the run's end, which takes a loaded
        # machine's sanitizer build more than two seconds.
        ([], "127.0.0.1:0", ["--idle-connections", "20", "--parallel", "5", "--idle-timeout", "1000", "--duration", "4"],
         0, [r"idle connections: 20 open"], []),
    ]
    for server_flags, listen, client_flags, status, client_patterns, server_patterns in cases:
        server, host, port = ngpeer_server(ngpeer, *server_flags, listen=listen)
        connect = "127.0.0.1" if host == "[::]" else host
        code, out = client([ngpeer, "client", "--connect", f"{connect}:{port}", *client_flags])
        server_status, server_out = server.stop()
        what = f"server {server_flags}, client {client_flags}"
        expect(code == status, f"{what}: exit status {code}", out)
        for pattern in client_patterns:
            expect(re.search(pattern, out), f"{what}: client prints {pattern}", out)
        expect(server_status == 0, f"{what}: server exit status {server_status}", server_out)
        for pattern in server_patterns:
            expect(re.search(pattern, server_out), f"{what}: server prints {pattern}", server_out)
        expect("idle timeout" not in server_out, f"{what}: no connection timed out", server_out)
        if client_flags[:1] == ["--echo"] and "--datagrams" in client_flags:
            # A bulk echo goes out in GSO batches: far fewer system calls than datagrams.
            calls = re.search(r"(\d+) send calls for (\d+) datagrams", server_out)
            expect(calls and int(calls.group(1)) * 2 < int(calls.group(2)), f"{what}: GSO batches", server_out)
    with open(keylog) as f:
        expect("CLIENT_HANDSHAKE_TRAFFIC_SECRET" in f.read(), "--keylog writes the TLS secrets")


def check_ppv2(ngpeer):
    """The server prints the first header of each client: proxy names the source, rotate
    starts from the same one; local and a header running past the end."""
    expected_proxy = "0d0a0d0a000d0a515549540a" + "2112000c" + "cb007109" + "7f000001" + "022b"
    for mode, header, status in [("proxy:203.0.113.9:555", expected_proxy, 0), ("rotate", expected_proxy, 0),
                                 ("local", "0d0a0d0a000d0a515549540a20000000", 0), ("garbage", None, 1)]:
        server, host, port = ngpeer_server(ngpeer)
        code, out = client([ngpeer, "client", "--connect", f"{host}:{port}", "--ppv2", mode, "--time-limit", "2"])
        _, server_out = server.stop()
        expect(code == status, f"--ppv2 {mode}: exit status {code}", out)
        printed = re.findall(r"PROXY v2 header ([0-9a-f]+)", server_out)
        if header is None:
            expect(not printed, f"--ppv2 {mode}: a header running past the end is no header", server_out)
        else:
            expect(len(printed) == 1 and printed[0].startswith(header), f"--ppv2 {mode}: header", server_out)


def check_impaired(ngpeer, udp_impair):
    """Loss, corruption and reordering leave the echo intact; an MTU below the peers' own
    limit is found; a client whose datagrams stop after the first draws at most three times
    its bytes from the server."""
    # (relay flags, client flags, client exit status (None: either), patterns in the client's output,
    # patterns in the relay's)
    cases = [
        (["--loss", "0.05", "--corrupt", "0.01", "--reorder", "0.05"],
         ["--echo", "1048576", "--streams", "2", "--time-limit", "60"], 0, [r"streams: 2 echoed intact"], []),
        (["--mtu", "1300"], ["--echo", "1048576", "--time-limit", "60"], 0, [r"streams: 1 echoed intact"], []),
        # The client may even complete (the server's first flight fits one datagram) while the
        # server waits for a Finished that never comes: only the server's bytes are checked.
        (["--c2s-first", "1", "--log"], ["--time-limit", "2"], None, [],
         [r"\d+\.\d+ c2s 1200 Initial pass\n", r"s2c \d+ Initial pass\n", r"c2s \d+ \S+ drop-first\n"]),
    ]
    for relay_flags, client_flags, status, patterns, relay_patterns in cases:
        server, host, port = ngpeer_server(ngpeer)
        relay = Background([udp_impair, "--server", f"{host}:{port}", "--seed", "3", *relay_flags])
        expect(relay.first_line.wait(TIMEOUT), "the relay announces its address")
        relay_address = relay.lines[0].strip().removeprefix("listening on ")
        code, out = client([ngpeer, "client", "--connect", relay_address, *client_flags])
        relay_status, relay_out = relay.stop()
        server.stop()
        what = f"through udp_impair {relay_flags}"
        expect(status is None or code == status, f"{what}: exit status {code}", out)
        for pattern in patterns:
            expect(re.search(pattern, out), f"{what}: {pattern}", out)
        expect(relay_status == 0, f"{what}: relay exit status", relay_out)
        for pattern in relay_patterns:
            expect(re.search(pattern, relay_out), f"{what}: the relay logs {pattern}", relay_out)
        if "--c2s-first" in relay_flags:
            ratio = re.search(r"amplification: server (\d+) bytes / client (\d+) bytes", relay_out)
            expect(ratio and 0 < int(ratio.group(1)) <= 3 * int(ratio.group(2)), f"{what}: at most 3x", relay_out)


def make_certificate(directory):
    key, cert = os.path.join(directory, "key.pem"), os.path.join(directory, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", key, "-out", cert, "-subj", "/CN=localhost", "-days", "1"],
                   check=True, capture_output=True, timeout=TIMEOUT)
    return key, cert


def port_taken(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return True
    return False


def start_on_free_port(argv_for_port):
    """A server that takes its port on the command line, started on a free one: another test
    may take the port first, so a server that exits at once is started again elsewhere."""
    for _ in range(5):
        port = free_udp_port()
        server = Background(argv_for_port(port))
        deadline = time.monotonic() + TIMEOUT
        while server.proc.poll() is None and not port_taken(port) and time.monotonic() < deadline:
            server.first_line.wait(0.01)
        if server.proc.poll() is None and port_taken(port):
            return server, port
        server.stop()
    sys.exit("FAILED: the reference server would not start")


def check_reference_server(ngpeer, gtlsserver, directory):
    key, cert = make_certificate(directory)
    for flags, client_flags, status, patterns in [
        ([], [], 0, [r"ALPN: h3", r"version: 0x00000001", r"Retry: no"]),
        (["-V"], ["--version", "0xff00001d"], 0, [r"version: 0xff00001d", r"Retry: yes"]),
        ([], ["--version", "0x1a2a3a4a", "--time-limit", "5"], 1, [r"VN: .*0x00000001"]),
        ([], ["--handshakes", "10", "--parallel", "2"], 0, [r"handshakes: 10 done, 0 failed"]),
        # A new port after the Retry: the reference server refuses the token.
        (["-V"], ["--rebind-after-retry", "--time-limit", "5"], 1,
         [r"Retry: yes", r"rebound after Retry", r"close: closed by peer: 11 \(0xb\)"]),
    ]:
        server, port = start_on_free_port(lambda p: [gtlsserver, "-q", *flags, "127.0.0.1", str(p), key, cert])
        code, out = client([ngpeer, "client", "--connect", f"127.0.0.1:{port}", "--alpn", "h3", *client_flags])
        server.stop()
        expect(code == status, f"gtlsserver {flags}, ngpeer {client_flags}: exit status {code}", out)
        for pattern in patterns:
            expect(re.search(pattern, out), f"gtlsserver {flags}, ngpeer {client_flags}: {pattern}", out)


def check_reference_client(ngpeer, gtlsclient):
    server, host, port = ngpeer_server(ngpeer, "--alpn", "h3")
    client([gtlsclient, "-q", "--exit-on-all-streams-close", "--timeout=3s", host, port, "https://localhost/"])
    code, out = client([gtlsclient, "--timeout=3s", "-v", "0x1a2a3a4a", host, port, "https://localhost/"])
    _, server_out = server.stop()
    expect(re.search(r"handshake done, ALPN h3, version 0x00000001", server_out), "gtlsclient's handshake", server_out)
    expect("ERR_RECV_VERSION_NEGOTIATION" in out, "gtlsclient ends on our Version Negotiation", out)


def main():
    ngpeer = sys.argv[1]
    with tempfile.TemporaryDirectory() as directory:
        use_own_home(directory)
        help_run = subprocess.run([ngpeer, "--help"], capture_output=True, text=True, timeout=TIMEOUT)
        expect(help_run.returncode == 0 and "--ppv2" in help_run.stderr, "--help documents the options",
               help_run.stderr)
        check_against_itself(ngpeer, os.path.join(directory, "keylog"))
        check_ppv2(ngpeer)
        if len(sys.argv) > 2:
            check_impaired(ngpeer, sys.argv[2])
        gtlsserver = shutil.which("gtlsserver") or ("/usr/sbin/gtlsserver" if os.path.exists("/usr/sbin/gtlsserver")
                                                    else None)
        gtlsclient = shutil.which("gtlsclient")
        if gtlsserver and shutil.which("openssl"):
            check_reference_server(ngpeer, gtlsserver, directory)
        else:
            print("gtlsserver or openssl not installed: skipped the runs against it")
        if gtlsclient:
            check_reference_client(ngpeer, gtlsclient)
        else:
            print("gtlsclient not installed: skipped the runs against it")
    print("ngpeer checks passed")


if __name__ == "__main__":
    main()
