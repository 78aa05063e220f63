#!/usr/bin/env python3
"""Starts each loopback fake program, talks to it once over TLS and stops it by SIGTERM.

    check_fakes.py <fake_resolver> <fake_remote_display_server>

Each fake must announce "listening on 127.0.0.1:<port>", answer as its flags say, print
what it received and exit 0 on SIGTERM. Every wait is bounded."""

import base64
import json
import os
import select
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import http.client

TIMEOUT = 10.0


def start(argv):
    """The running fake and its port, once it announced where it listens."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
    deadline = time.monotonic() + TIMEOUT
    lines = []
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], deadline - time.monotonic())
        if not ready:
            break
        line = proc.stdout.readline()
        if not line:
            break
        lines.append(line)
        if line.startswith("listening on 127.0.0.1:"):
            return proc, int(line.rsplit(":", 1)[1])
    proc.kill()
    proc.wait(TIMEOUT)
    sys.exit(f"{argv[0]} did not announce its port: {lines!r}")


def stop(proc):
    """What the fake printed after its announcement; fails unless SIGTERM ends it with 0."""
    proc.send_signal(signal.SIGTERM)
    try:
        out, _ = proc.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        sys.exit("the fake outlived SIGTERM")
    expect(proc.returncode == 0, f"exit status {proc.returncode} after SIGTERM")
    return out


def expect(condition, what):
    if not condition:
        sys.exit(f"FAILED: {what}")


def check_resolver(program, workdir):
    ca = os.path.join(workdir, "resolver-ca.pem")
    proc, port = start([program, "--session", "s-1", "--host", "10.0.0.1", "--host", "10.0.0.2", "--port", "8443",
                        "--path", "/web/", "--extension-data", "k=v", "--health", "127.0.0.1:9",
                        "--session", "*", "--port", "7000", "--not-found", "s-3",
                        "--forbidden", "s-2", "--conduit", "c/1", "--port", "9443", "--ca-out", ca])
    context = ssl.create_default_context(cafile=ca)
    cases = [  # path, expected status, expected JSON members
        ("/api/resolveSession?sessionId=s-1&transport=HTTP", 200,
         {"SessionId": "s-1", "OrbelServerEndpoint": "10.0.0.1", "SecondaryOrbelEndpoints": ["10.0.0.2"],
          "Port": 8443, "WebUrlPath": "/web/", "ExtensionData": "k=v", "HealthCheckAddress": "127.0.0.1:9"}),
        ("/api/resolveSession?sessionId=s-1&transport=QUIC", 200, {"SessionId": "s-1", "TransportProtocol": "QUIC"}),
        ("/api/resolveSession?sessionId=s-2&transport=HTTP", 403, None),
        ("/api/resolveSession?sessionId=s-3&transport=HTTP", 404, None),
        ("/api/resolveSession?sessionId=s%204&transport=HTTP", 200,
         {"SessionId": "s 4", "OrbelServerEndpoint": "127.0.0.1", "Port": 7000}),
        ("/api/resolveControlConduit?conduitId=c%2F1&conduitAuthToken=t", 200,
         {"Endpoint": "127.0.0.1", "Port": 9443}),
        ("/api/notifyEvent", 200, None),
    ]
    try:
        connection = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=TIMEOUT)
        for path, status, members in cases:
            connection.request("POST", path, body="{}", headers={"content-type": "application/json"})
            response = connection.getresponse()
            body = response.read()
            expect(response.status == status, f"{path}: status {response.status}, expected {status}")
            if members is not None:
                got = json.loads(body)
                for key, value in members.items():
                    expect(got.get(key) == value, f"{path}: {key} is {got.get(key)!r}, expected {value!r}")
        connection.close()
    finally:
        out = stop(proc)
    expect("request 0:\nPOST /api/resolveSession?sessionId=s-1" in out, f"the requests were not printed: {out!r}")


def masked_frame(opcode, payload):
    mask = os.urandom(4)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + masked


def read_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        expect(chunk, "the server closed early")
        data += chunk
    return data


def read_frame(sock):
    """The first byte (FIN and opcode) and the payload of one unmasked server frame."""
    head = read_exact(sock, 2)
    length = head[1] & 0x7F
    if length == 126:
        length = int.from_bytes(read_exact(sock, 2), "big")
    elif length == 127:
        length = int.from_bytes(read_exact(sock, 8), "big")
    return head[0], read_exact(sock, length)


def check_remote_display_server(program, workdir):
    ca = os.path.join(workdir, "server-ca.pem")
    proc, port = start([program, "--confirm", "9", "--echo", "--ca-out", ca])
    context = ssl.create_default_context(cafile=ca)
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as sock:
                key = base64.b64encode(os.urandom(16)).decode()
                sock.sendall((f"GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
                head = b""
                while b"\r\n\r\n" not in head:
                    head += read_exact(sock, 1)
                expect(head.startswith(b"HTTP/1.1 101"), f"upgrade answered {head!r}")
                sock.sendall(masked_frame(0x2, b"\x01\x02"))
                first, _ = read_frame(sock)
                expect(first == 0x82, f"the confirm came as frame byte {first:#x}, not one binary frame")
                sock.sendall(masked_frame(0x1, b"hi"))
                expect(read_frame(sock) == (0x81, b"hi"), "the text message was not echoed")
    finally:
        out = stop(proc)
    for printed in ("upgrade request 0:\nGET /ws HTTP/1.1", "message 0:\nbinary (2 bytes) 0102",
                    "message 1:\ntext (2 bytes) hi"):
        expect(printed in out, f"{printed!r} was not printed: {out!r}")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with tempfile.TemporaryDirectory() as workdir:
        # The fakes find an empty home in the work directory, never the user's.
        os.makedirs(os.path.join(workdir, "home", ".config"))
        os.environ["HOME"] = os.path.join(workdir, "home")
        os.environ["XDG_CONFIG_HOME"] = os.path.join(workdir, "home", ".config")
        check_resolver(sys.argv[1], workdir)
        check_remote_display_server(sys.argv[2], workdir)
    print("fakes answered and stopped")


if __name__ == "__main__":
    main()
