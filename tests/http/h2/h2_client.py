"""An HTTP/2 client with prior knowledge over TLS without ALPN, for the gateway's tests.

Usage: h2_client.py PORT SCENARIO [GO_FILE]

Prints one fact per line ("status /x 404", "reset 1 8", "goaway 11", "closed"); the test
that starts it compares them. GO_FILE, when given, is a file whose appearance lets a
scenario go on past the point where it waits for the test (the gateway got a request).
"""

import os
import socket
import ssl
import sys
import time

import h2.config
import h2.connection
import h2.events

DEADLINE = 20.0


class Client:
    def __init__(self, port, split_preface=False):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        raw = socket.create_connection(("127.0.0.1", port), timeout=1.0)
        self.sock = context.wrap_socket(raw, server_hostname="localhost")
        config = h2.config.H2Configuration(client_side=True, header_encoding="utf-8")
        self.conn = h2.connection.H2Connection(config=config)
        self.conn.initiate_connection()
        data = self.conn.data_to_send()
        if split_preface:
            # Two TLS records: the preface arrives in two reads.
            self.sock.sendall(data[:10])
            self.sock.sendall(data[10:])
        else:
            self.sock.sendall(data)
        self.status = {}
        self.body = {}
        self.ended = []
        self.resets = {}
        self.goaway = None
        self.closed = False
        self.paths = {}

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def request(self, method, path, headers=(), body=None, flush=True):
        stream = self.conn.get_next_available_stream_id()
        fields = [(":method", method), (":path", path), (":scheme", "https"), (":authority", "localhost")]
        fields += list(headers)
        self.conn.send_headers(stream, fields, end_stream=body is None)
        if body is not None:
            self.conn.send_data(stream, body, end_stream=True)
        self.paths[stream] = path
        if flush:
            self.flush()
        return stream

    def pump(self, done):
        """Reads until done(self) holds or the connection ends; False at the deadline."""
        end = time.monotonic() + DEADLINE
        while not done(self):
            if self.closed or time.monotonic() > end:
                return done(self)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except (ConnectionError, ssl.SSLError, OSError):
                data = b""
            if not data:
                self.closed = True
                continue
            for event in self.conn.receive_data(data):
                self.on_event(event)
            try:
                self.flush()
            except (ConnectionError, ssl.SSLError, OSError):
                self.closed = True
        return True

    def on_event(self, event):
        if isinstance(event, h2.events.ResponseReceived):
            self.status[event.stream_id] = dict(event.headers)[":status"]
        elif isinstance(event, h2.events.DataReceived):
            self.body[event.stream_id] = self.body.get(event.stream_id, b"") + event.data
            self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            self.ended.append(event.stream_id)
        elif isinstance(event, h2.events.StreamReset):
            self.resets[event.stream_id] = int(event.error_code)
        elif isinstance(event, h2.events.ConnectionTerminated):
            self.goaway = int(event.error_code)

    def fetch(self, method, path, headers=(), body=None):
        """One request, waited for and shown."""
        stream = self.request(method, path, headers, body)
        self.pump(self.answered(stream))
        self.show(stream)
        return stream

    def answered(self, stream):
        return lambda c: stream in c.ended or stream in c.resets

    def show(self, stream):
        print("status %s %s bytes %d" % (self.paths[stream], self.status.get(stream), len(self.body.get(stream, b""))))

    def show_end(self):
        """Waits for the gateway to close; prints its GOAWAY code and whether it closed."""
        self.pump(lambda c: c.closed)
        if self.goaway is not None:
            print("goaway %d" % self.goaway)
        print("closed" if self.closed else "open")


def wait_for(path):
    end = time.monotonic() + DEADLINE
    while not os.path.exists(path):
        if time.monotonic() > end:
            print("no go")
            sys.exit(1)
        time.sleep(0.01)


def main():
    port = int(sys.argv[1])
    scenario = sys.argv[2]
    go_file = sys.argv[3] if len(sys.argv) > 3 else None

    if scenario in ("get", "split-preface"):
        client = Client(port, split_preface=scenario == "split-preface")
        client.fetch("GET", "/nothing", [("user-agent", "h2-test")])
    elif scenario == "streamed":
        client = Client(port)
        client.fetch("GET", "/stream")
    elif scenario == "post":
        client = Client(port)
        client.fetch("POST", "/post", [("content-length", "100")], b"p" * 100)
    elif scenario == "concurrent":
        client = Client(port)
        slow = client.request("GET", "/slow", flush=False)
        fast = client.request("GET", "/fast")
        client.pump(client.answered(fast))
        print("first %s" % ("/slow" if slow in client.ended else "/fast"))
        client.pump(client.answered(slow))
        client.show(fast)
        client.show(slow)
    elif scenario == "reset":
        client = Client(port)
        slow = client.request("GET", "/silent")
        wait_for(go_file)
        client.conn.reset_stream(slow)
        client.flush()
        client.fetch("GET", "/nothing")
        print("slow answered" if slow in client.status else "slow cancelled")
    elif scenario == "garbage":
        client = Client(port)
        client.sock.sendall(b"this is not http/2 at all\r\n\r\n")
        client.show_end()
    elif scenario == "headers-over-limit":
        client = Client(port)
        # A request that reaches a route first, so that the reception timer is done.
        client.fetch("GET", "/nothing")
        client.fetch("GET", "/many", [("x-%d" % i, "v" * 1000) for i in range(70)])
        client.fetch("GET", "/one", [("x-big", "v" * 70000)])
    elif scenario == "many-streams":
        client = Client(port)
        streams = [client.request("GET", "/nothing", flush=False) for _ in range(1000)]
        client.flush()
        client.pump(lambda c: all(s in c.ended or s in c.resets for s in streams))
        print("answered %d refused %d" % (sum(1 for s in streams if s in client.status),
                                           sum(1 for s in streams if s in client.resets)))
        client.fetch("GET", "/nothing")
    elif scenario == "reset-burst":
        client = Client(port)
        for _ in range(1001):
            stream = client.request("GET", "/nothing", flush=False)
            client.conn.reset_stream(stream)
        client.flush()
        client.show_end()
    elif scenario == "window-flood":
        client = Client(port)
        # A request first: the flood must not be what the reception timer waits behind.
        client.fetch("GET", "/nothing")
        for _ in range(100000):
            client.conn.increment_flow_control_window(1)
        client.flush()
        client.fetch("GET", "/nothing")
        # A window past 2^31-1 is a flow-control error of the connection (written as
        # bytes: the client's own state machine refuses to send it).
        client.sock.sendall(b"\x00\x00\x04\x08\x00\x00\x00\x00\x00\x7f\xff\xff\xff")
        client.show_end()
    else:
        print("unknown scenario")
        sys.exit(2)


if __name__ == "__main__":
    main()
