#!/usr/bin/env python3
"""Drives udp_impair between two loopback UDP sockets with a fixed seed.

    check_udp_impair.py <udp_impair>

The relay logs each datagram's fate as it decides it, so every wait is for a log line or
for the datagrams the log says were sent, bounded by TIMEOUT; never a fixed sleep. Checks:
seeded rates within bounds, and the exact rules (MTU, first N, blackout, amplification)."""

import os
import queue
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

TIMEOUT = 10.0


def expect(condition, what):
    if not condition:
        sys.exit(f"FAILED: {what}")


class Relay:
    """A running udp_impair whose stdout lines arrive on a queue."""

    def __init__(self, binary, server_port, args):
        self.proc = subprocess.Popen(
            [binary, "--server", f"127.0.0.1:{server_port}", "--log", "--seed", "7", *args],
            stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.fates = {"c2s": [], "s2c": []}
        threading.Thread(target=self._read, daemon=True).start()
        first = self.next_line()
        expect(first.startswith("listening on 127.0.0.1:"), f"announcement, got {first!r}")
        self.port = int(first.rsplit(":", 1)[1])

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next_line(self):
        try:
            line = self.lines.get(timeout=TIMEOUT)
        except queue.Empty:
            self.proc.kill()
            sys.exit("FAILED: udp_impair went quiet")
        expect(line is not None, "udp_impair exited early")
        return line

    def wait_decisions(self, direction, count):
        """The fates of the first `count` datagrams taken in `direction` (a duplicate's line
        is its original's)."""
        while sum(1 for f in self.fates[direction] if not f.endswith("+dup")) < count:
            fields = self.next_line().split()
            if len(fields) == 5 and fields[1] in self.fates:
                self.fates[fields[1]].append(fields[4])
        return self.fates[direction]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            out, _ = self.proc.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            sys.exit("FAILED: udp_impair outlived SIGTERM")
        expect(self.proc.returncode == 0, f"exit status {self.proc.returncode}")
        rest = []
        while not self.lines.empty():
            line = self.lines.get()
            if line is not None:
                rest.append(line)
        return "\n".join(rest) + (out or "")


def udp_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.bind(("127.0.0.1", 0))
    s.settimeout(TIMEOUT)
    return s


def receive(sock, count):
    """Exactly `count` datagrams (the relay's log says they were sent), then nothing more."""
    got = []
    for _ in range(count):
        data, address = sock.recvfrom(65536)
        got.append((data, address))
    sock.setblocking(False)
    try:
        extra = sock.recvfrom(65536)
        sys.exit(f"FAILED: a datagram beyond the log's count: {len(extra[0])} bytes")
    except BlockingIOError:
        pass
    finally:
        sock.settimeout(TIMEOUT)
    return got


def sent_count(fates):
    return sum(1 for f in fates if f.startswith("pass"))


def check_rates(binary):
    """Seeded loss, duplication, corruption and reordering on the way to the server; the way
    back untouched."""
    server, client = udp_socket(), udp_socket()
    relay = Relay(binary, server.getsockname()[1],
                  ["--c2s-loss", "0.2", "--c2s-duplicate", "0.1", "--c2s-corrupt", "0.1", "--c2s-reorder", "0.1",
                   "--reorder-gap", "2"])
    total, batch = 2000, 100
    originals = [i.to_bytes(4, "big") + bytes((i * 7 + j) & 0xFF for j in range(96)) for i in range(total)]
    arrived = []
    for start in range(0, total, batch):
        for i in range(start, start + batch):
            client.sendto(originals[i], ("127.0.0.1", relay.port))
        fates = relay.wait_decisions("c2s", start + batch)
        arrived += receive(server, sent_count(fates) - len(arrived))
    fates = relay.fates["c2s"]
    lost = sum(1 for f in fates if f == "drop-loss")
    expect(0.15 * total <= lost <= 0.25 * total, f"loss 0.2: {lost} of {total} lost")
    passed = total - lost
    dups = sum(1 for f in fates if f.endswith("+dup"))
    expect(0.06 * passed <= dups <= 0.14 * passed, f"duplicate 0.1: {dups} of {passed}")
    expect(len(arrived) == passed + dups, f"{len(arrived)} arrived, {passed} passed and {dups} duplicated")

    one_bit = 0
    out_of_order = 0
    highest = -1
    for data, _ in arrived:
        expect(len(data) == 100, "corruption keeps the size")
        # The sequence number itself may carry the flipped bit: find the original by distance.
        seq = int.from_bytes(data[:4], "big")
        candidates = [seq] if seq < total else []
        candidates += [seq ^ (1 << b) for b in range(32) if (seq ^ (1 << b)) < total]
        diffs = {c: sum(bin(a ^ b).count("1") for a, b in zip(data, originals[c])) for c in candidates}
        best = min(diffs, key=diffs.get)
        expect(diffs[best] <= 1, f"datagram {best} differs in {diffs[best]} bits")
        one_bit += diffs[best]
        out_of_order += best < highest
        highest = max(highest, best)
    corrupt_marks = sum(1 for f in fates if "+corrupt" in f)
    expect(one_bit == corrupt_marks, f"{one_bit} one-bit flips arrived, {corrupt_marks} logged")
    expect(0.06 * passed <= corrupt_marks <= 0.14 * passed, f"corrupt 0.1: {corrupt_marks} of {passed}")
    reordered = sum(1 for f in fates if "+reorder" in f and not f.endswith("+dup"))
    expect(0.06 * passed <= reordered <= 0.14 * passed, f"reorder 0.1: {reordered} of {passed}")
    expect(out_of_order >= reordered // 2, f"{out_of_order} overtaken of {reordered} held back")

    # Back to the client: nothing impaired.
    upstream = arrived[0][1]
    for i in range(50):
        server.sendto(originals[i], upstream)
    expect(relay.wait_decisions("s2c", 50) == ["pass"] * 50, "s2c untouched")
    expect([d for d, _ in receive(client, 50)] == originals[:50], "s2c in order and intact")
    relay.stop()


# Exact rules: (relay flags, client datagram sizes, server datagram sizes, sizes that reach
# the server, sizes that reach the client, the amplification line at exit).
EXACT = [
    (["--c2s-mtu", "1000", "--s2c-first", "3"],
     [999, 1000, 1001, 1200, 500], [100, 200, 300, 400],
     [999, 1000, 500], [100, 200, 300],
     r"server 1000 bytes / client 2499 bytes = 0\.40 \(client not yet validated\)"),
    (["--c2s-first", "1", "--s2c-mtu", "1000"],
     [1200, 1200], [999, 1000, 1001, 500],
     [1200], [999, 1000, 500],
     r"server 3500 bytes / client 1200 bytes = 2\.92 \(client not yet validated\)"),
    (["--c2s-blackout", "0:60000"],
     [1200, 10, 20], [],
     [], [],
     r"server 0 bytes / client 0 bytes"),
    ([],
     [1200], [1200, 1200, 1200],
     [1200], [1200, 1200, 1200],
     r"server 3600 bytes / client 1200 bytes = 3\.00 \(client not yet validated\)"),
]


def check_exact(binary):
    for flags, c_sizes, s_sizes, at_server, at_client, amplification in EXACT:
        server, client = udp_socket(), udp_socket()
        relay = Relay(binary, server.getsockname()[1], flags)
        for size in c_sizes:
            client.sendto(bytes(size), ("127.0.0.1", relay.port))
        fates = relay.wait_decisions("c2s", len(c_sizes))
        got = receive(server, sent_count(fates))
        expect([len(d) for d, _ in got] == at_server, f"{flags}: server got {[len(d) for d, _ in got]}")
        if s_sizes:
            for size in s_sizes:
                server.sendto(bytes(size), got[0][1])
            fates = relay.wait_decisions("s2c", len(s_sizes))
            back = receive(client, sent_count(fates))
            expect([len(d) for d, _ in back] == at_client, f"{flags}: client got {[len(d) for d, _ in back]}")
        out = relay.stop()
        expect(re.search("amplification: " + amplification, out), f"{flags}: amplification in {out!r}")
        server.close()
        client.close()

    # A delay holds each datagram back at least that long (the delay is what is tested).
    server, client = udp_socket(), udp_socket()
    relay = Relay(binary, server.getsockname()[1], ["--c2s-delay", "50"])
    sent_at = time.monotonic()
    client.sendto(b"late", ("127.0.0.1", relay.port))
    data, _ = server.recvfrom(16)
    expect(data == b"late" and time.monotonic() - sent_at >= 0.05, "--delay 50 holds a datagram 50 ms")
    relay.stop()

    # ECN codepoints pass the relay as they came (a router keeps them).
    server, client = udp_socket(), udp_socket()
    server.setsockopt(socket.IPPROTO_IP, socket.IP_RECVTOS, 1)
    relay = Relay(binary, server.getsockname()[1], [])
    for codepoint in (0, 1, 2, 3):
        client.setsockopt(socket.IPPROTO_IP, socket.IP_TOS, codepoint)
        client.sendto(bytes([codepoint]), ("127.0.0.1", relay.port))
    relay.wait_decisions("c2s", 4)
    for codepoint in (0, 1, 2, 3):
        data, ancillary, _, _ = server.recvmsg(16, socket.CMSG_SPACE(4))
        tos = [c[2][0] for c in ancillary if c[0] == socket.IPPROTO_IP and c[1] == socket.IP_TOS]
        expect(data == bytes([codepoint]) and tos == [codepoint], f"ECN {codepoint} kept: {tos}")
    relay.stop()

    # The client answering closes the window: its later bytes no longer count.
    server, client = udp_socket(), udp_socket()
    relay = Relay(binary, server.getsockname()[1], [])
    client.sendto(bytes(1000), ("127.0.0.1", relay.port))
    relay.wait_decisions("c2s", 1)
    _, upstream = receive(server, 1)[0]
    server.sendto(bytes(2500), upstream)
    relay.wait_decisions("s2c", 1)
    receive(client, 1)
    client.sendto(bytes(5000), ("127.0.0.1", relay.port))
    line = relay.next_line()
    expect("amplification: server 2500 bytes / client 1000 bytes = 2.50" == line, f"window closed: {line!r}")
    relay.stop()


def main():
    binary = sys.argv[1]
    with tempfile.TemporaryDirectory() as home:
        # The relay finds an empty home of the run's own, never the user's.
        os.makedirs(os.path.join(home, ".config"))
        os.environ["HOME"] = home
        os.environ["XDG_CONFIG_HOME"] = os.path.join(home, ".config")
        help_text = subprocess.run([binary, "--help"], capture_output=True, text=True, timeout=TIMEOUT)
        expect(help_text.returncode == 0 and "--blackout" in help_text.stderr, "--help documents the options")
        started = time.monotonic()
        check_rates(binary)
        check_exact(binary)
        print(f"udp_impair checks passed in {time.monotonic() - started:.1f} s")


if __name__ == "__main__":
    main()
