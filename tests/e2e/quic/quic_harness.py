"""The processes of the QUIC road on loopback: the gateway with QUIC on an ephemeral UDP
port, orbel_peer clients and servers, the fake resolver, a StatsD sink and the fake
disconnection service. Built on the TCP road's harness (processes, runs, the gateway's
configuration and log, the sink); every wait is for a line or an exit, and is bounded."""

import os
import re
import signal
import socket
import subprocess

from harness import WAIT, Failure, Gateway, Process, StatsdSink, expect, merge, wait_until

# Every relayed connection ends with this application close, whatever ended it.
RELAY_CLOSE = "42 (0x2a) Force disconnection on draining"


class OrbelServer:
    """orbel_peer's fake remote-display server on 127.0.0.1, with a certificate written for
    the gateway to trust."""

    def __init__(self, run, name, flags=()):
        self.cert = os.path.join(run.dir, f"{name}.pem")
        self.process = Process(run, name, [run.binaries["orbel_peer"], "--role", "server", "--cert-out", self.cert,
                                           *flags])
        self.port = int(self.process.wait_line(r"^listening on 127\.0\.0\.1:(\d+)$").group(1))
        self.process.wait_line(r"^certificate ")

    def text(self):
        return "\n".join(line for _, line in self.process.output())

    def wait_line(self, pattern, what=None):
        return self.process.wait_line(pattern, what)

    def matches(self, pattern):
        return [m for _, line in self.process.output() for m in [re.search(pattern, line)] if m]


class OrbelClient:
    """One orbel_peer client run towards `port` (the gateway's QUIC port unless given)."""

    def __init__(self, run, name, port, flags=(), wrapper=()):
        self.name = name
        argv = [*wrapper, run.binaries["orbel_peer"], "--role", "client", "--connect", f"127.0.0.1:{port}", *flags]
        self.process = Process(run, name, argv)

    def finish(self, timeout=WAIT * 3):
        """Waits for the client's exit: (status, its output)."""
        try:
            status = self.process.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.stop(signal.SIGKILL)
            raise Failure(f"client {self.name} did not end within {timeout} s; it printed:\n{self.text()}") from None
        self.process.reader.join(WAIT)
        return status, self.text()

    def text(self):
        return "\n".join(line for _, line in self.process.output()) + "\n" + self.process.stderr()

    def wait_line(self, pattern, what=None):
        return self.process.wait_line(pattern, what)


def expect_lines(text, patterns, what):
    """Every pattern found in `text`; fails naming the first one missing."""
    for pattern in patterns:
        expect(re.search(pattern, text, re.MULTILINE), f"{what} does not print /{pattern}/:\n{text[-4000:]}")


class QuicGateway(Gateway):
    """The gateway with one QUIC endpoint on 127.0.0.1 at a port the system chose; `quic_port`
    is read back from its listen line."""

    def __init__(self, run, name, sections):
        base = {"gateway": {"quic-listen-endpoints": ["127.0.0.1:0"]}}
        super().__init__(run, name, merge(base, sections))
        line = self.wait_log("QUIC: Listening on '127.0.0.1:")[0]
        self.quic_port = int(re.search(r"QUIC: Listening on '127\.0\.0\.1:(\d+)' \(1/1\)", line).group(1))

    def udp_socket_inodes(self):
        """The inodes of the gateway's UDP sockets bound to its QUIC port (from /proc)."""
        wanted = f"0100007F:{self.quic_port:04X}"
        bound = set()
        with open(f"/proc/{self.pid}/net/udp") as table:
            for line in table.readlines()[1:]:
                fields = line.split()
                if fields[1] == wanted:
                    bound.add(fields[9])
        owned = set()
        for fd in os.listdir(f"/proc/{self.pid}/fd"):
            try:
                target = os.readlink(f"/proc/{self.pid}/fd/{fd}")
            except OSError:
                continue
            match = re.match(r"socket:\[(\d+)\]$", target)
            if match and match.group(1) in bound:
                owned.add(match.group(1))
        return owned

    def rss_kib(self):
        """The gateway's resident set (VmRSS of /proc/<pid>/status), in KiB."""
        with open(f"/proc/{self.pid}/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))

    def connection_lines(self, text, connection_id):
        """The lines holding `text` written inside the span of connection `connection_id`."""
        return [line for line in self.lines(text) if f"Splicer Connection{{id={connection_id} " in line
                or f"Splicer Connection{{id={connection_id}}}" in line]


class Resolver:
    """The fake resolver, every session routed to `server_port` unless `flags` say otherwise
    ("{server_port}" in them stands for it)."""

    def __init__(self, run, name, server_port=None, flags=None):
        ca = os.path.join(run.dir, f"{name}-ca.pem")
        if flags is None:
            flags = ["--session", "*", "--port", "{server_port}"]
        flags = [flag.replace("{server_port}", str(server_port)) for flag in flags]
        self.process = Process(run, name, [run.binaries["resolver"], *flags, "--ca-out", ca])
        self.port = int(self.process.wait_line(r"^listening on 127\.0\.0\.1:(\d+)").group(1))
        self.ca = ca

    def section(self):
        return {"resolver": {"url": f"https://127.0.0.1:{self.port}/", "ca-file": self.ca,
                             "send-login-notifications": True}}

    def text(self):
        return "\n".join(line for _, line in self.process.output())

    def lookups(self):
        return [line for _, line in self.process.output() if "/resolveSession" in line]

    def notifications(self, kind):
        """The notifyEvent bodies of `kind` ("successfulLogin", "failedLogin")."""
        return [line for _, line in self.process.output() if f'"{kind}"' in line]


class DisconnectionService:
    """The fake disconnection service naming `sessions` at every listing."""

    def __init__(self, run, sessions):
        ca = os.path.join(run.dir, "disconnection-ca.pem")
        flags = [flag for session in sessions for flag in ("--list", session)]
        self.process = Process(run, "fake_disconnection_service",
                               [run.binaries["disconnection"], *flags, "--ca-out", ca])
        self.port = int(self.process.wait_line(r"^listening on 127\.0\.0\.1:(\d+)").group(1))
        self.ca = ca

    def section(self, period=1):
        return {"close-connection": {"url": f"https://127.0.0.1:{self.port}/api/", "polling-period": period,
                                     "ca-file": self.ca}}

    def requests(self, text):
        return [line for _, line in self.process.output() if text in line]


class Road:
    """A server, the resolver routing to it, a StatsD sink and the gateway with QUIC on."""

    def __init__(self, run, name, sections=None, server_flags=(), resolver_flags=None, extra_sections=()):
        self.run = run
        self.server = OrbelServer(run, f"{name}-server", server_flags)
        self.resolver = Resolver(run, f"{name}-resolver", self.server.port, resolver_flags)
        self.sink = StatsdSink(run)
        config = merge(self.resolver.section(), {"orbel": {"ca-file": self.server.cert}},
                       {"metrics-reporter-statsd": {"endpoints": [f"127.0.0.1:{self.sink.port}"]}},
                       {"gateway": {"graceful-shutdown-timeout": 2}}, *extra_sections, sections or {})
        self.gateway = QuicGateway(run, name, config)
        self.clients = 0

    def client(self, flags=(), port=None, wrapper=()):
        self.clients += 1
        return OrbelClient(self.run, f"{self.gateway.name}-client-{self.clients}", port or self.gateway.quic_port,
                           flags, wrapper)

    def session(self, flags=(), status=0, timeout=WAIT * 3):
        """Runs one client to its end; its output, once its exit status is `status` (None: any)."""
        client = self.client(flags)
        got, text = client.finish(timeout)
        expect(status is None or got == status, f"client exit status {got}, not {status}:\n{text[-4000:]}")
        return text

    def counter(self, name):
        return self.sink.total(name, tags="#ProtocolType:QUIC")


def reserved_udp(address="127.0.0.1", port=0):
    """A UDP socket that never answers: a server that is there and silent."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, port))
    return sock


def wait_exit(process, timeout=WAIT):
    try:
        return process.proc.wait(timeout)
    except subprocess.TimeoutExpired:
        raise Failure(f"{process.name} did not exit within {timeout} s") from None


__all__ = ["WAIT", "Failure", "RELAY_CLOSE", "DisconnectionService", "OrbelClient", "OrbelServer", "QuicGateway",
           "Resolver", "Road", "expect", "expect_lines", "reserved_udp", "wait_exit", "wait_until"]
