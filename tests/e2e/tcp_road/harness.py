"""Processes and clients of the whole TCP road on loopback, for the scenarios in road.py.

Every process is started from the run's temporary directory on ports reserved here and
stopped by its pid; every wait is for a log line, a printed line or a socket event, and
every wait is bounded."""

import asyncio
import json
import os
import re
import signal
import socket
import ssl
import struct
import subprocess
import threading
import time
import traceback

import websockets

import orbel_setup_pb2 as setup

WAIT = 20.0  # seconds any one event may take, on a loaded two-core machine with a sanitizer build
# How much later than its deadline a timer's effect may show there (a sanitizer build beside
# seven other heavy tests): a timer is judged strictly for firing early, leniently for late.
LATE = 5.0
CLIENT_ADDRESS = "127.0.0.2"  # clients bind here, so their address differs from HAProxy's


class Failure(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failure(what)


def wait_until(predicate, what, timeout=WAIT, interval=0.02):
    """The predicate's first true value; fails with `what` when `timeout` passes first."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(interval)


class ReservedPort:
    """A loopback port bound with SO_REUSEADDR and never listened on: no one else is handed
    it, yet a server that binds it with SO_REUSEADDR and listens takes it over."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()


def listening(port):
    """Whether something listens on TCP `port` (read from /proc/net/tcp)."""
    wanted = f":{port:04X}"
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if fields[1].endswith(wanted) and fields[3] == "0A":
                return True
    return False


class Process:
    """A child process whose standard output is collected line by line, with arrival times."""

    def __init__(self, run, name, argv, env=None, stdout_file=None):
        self.name = name
        self.lines = []  # (monotonic time, line)
        self.lock = threading.Lock()
        self.stderr_path = os.path.join(run.dir, f"{name}.stderr")
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(argv, cwd=run.dir, env=env, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=err, start_new_session=True)
        self.pid = self.proc.pid
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        run.processes.append(self)

    def _read(self):
        for raw in self.proc.stdout:
            with self.lock:
                self.lines.append((time.monotonic(), raw.decode(errors="replace").rstrip("\n")))

    def output(self):
        with self.lock:
            return list(self.lines)

    def wait_line(self, pattern, what=None):
        regex = re.compile(pattern)

        def found():
            for _, line in self.output():
                match = regex.search(line)
                if match:
                    return match
            expect(self.proc.poll() is None, f"{self.name} ended early: {self.stderr()}")
            return None

        return wait_until(found, what or f"{self.name} to print {pattern!r}")

    def stderr(self):
        with open(self.stderr_path, errors="replace") as err:
            return err.read()[-12000:]

    def send_signal(self, number):
        if self.proc.poll() is None:
            os.kill(self.pid, number)

    def stop(self, number=signal.SIGTERM, timeout=WAIT):
        """Stops the process by its pid; SIGKILL when it outlives `timeout`. The exit status."""
        self.send_signal(number)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            os.kill(self.pid, signal.SIGKILL)
            self.proc.wait()
            raise Failure(f"{self.name} outlived signal {number}")


class Run:
    """The temporary directory of a run, the binaries, and everything it started."""

    def __init__(self, workdir, binaries):
        self.root = workdir
        self.binaries = binaries
        self.processes = []
        self.ports = []
        self.dir = workdir
        self.counter = 0

    def subdir(self, name):
        self.counter += 1
        path = os.path.join(self.root, f"{self.counter:02d}-{name}")
        os.makedirs(path)
        return path

    def port(self):
        reserved = ReservedPort()
        self.ports.append(reserved)
        return reserved.port

    def close(self):
        for process in reversed(self.processes):
            if process.proc.poll() is None:
                os.kill(process.pid, signal.SIGKILL)
                process.proc.wait()
        self.processes.clear()
        for reserved in self.ports:
            reserved.close()
        self.ports.clear()


class Report:
    """What a scenario matched, printed as it goes."""

    def line(self, what, text):
        print(f"    {what}: {text}", flush=True)

    def lines(self, what, lines):
        for text in lines:
            self.line(what, text)


class Skipped(Exception):
    """A scenario that cannot run against these binaries, with the reason."""


def run_scenarios(workdir, binaries, names, play):
    """Plays each of `names` (play(name, run, report)) in a Run of its own below `workdir`,
    printing "ok", "skipped: ..." or "FAILED: ..." for each and a summary; every failure is
    reported and the next scenario runs. The exit status: 1 when any failed."""
    failed = []
    started_all = time.monotonic()
    for name in names:
        print(f"== {name}", flush=True)
        run = Run(os.path.join(workdir, name), binaries)
        os.makedirs(run.dir)
        started = time.monotonic()
        try:
            play(name, run, Report())
            print(f"   ok ({time.monotonic() - started:.1f} s)", flush=True)
        except Skipped as reason:
            print(f"   skipped: {reason}", flush=True)
        except Exception as error:
            failed.append(name)
            detail = str(error) if isinstance(error, Failure) else traceback.format_exc()
            print(f"   FAILED ({time.monotonic() - started:.1f} s): {detail}", flush=True)
        finally:
            run.close()
    print(f"{len(names) - len(failed)}/{len(names)} scenarios passed in {time.monotonic() - started_all:.1f} s"
          + (f"; failed: {', '.join(failed)}" if failed else ""))
    return 1 if failed else 0


# ---------------------------------------------------------------------------------------
# The fakes

class Fakes:
    """The session resolver (every session routed to the remote-display server) and the
    remote-display server (confirm, then echo)."""

    def __init__(self, run, server_flags=("--confirm", "9", "--echo")):
        self.server = Process(run, "fake_remote_display_server",
                              [run.binaries["server"], *server_flags,
                               "--ca-out", os.path.join(run.dir, "server-ca.pem")])
        self.server_port = int(self.server.wait_line(r"^listening on 127\.0\.0\.1:(\d+)").group(1))
        self.server_ca = os.path.join(run.dir, "server-ca.pem")
        self.resolver = Process(run, "fake_resolver",
                                [run.binaries["resolver"], "--session", "*", "--port", str(self.server_port), "--path", "/ws",
                                 "--ca-out", os.path.join(run.dir, "resolver-ca.pem")])
        self.resolver_port = int(self.resolver.wait_line(r"^listening on 127\.0\.0\.1:(\d+)").group(1))
        self.resolver_ca = os.path.join(run.dir, "resolver-ca.pem")

    def config(self):
        """The gateway's sections that point at the fakes."""
        return {
            "resolver": {"url": f"https://127.0.0.1:{self.resolver_port}/", "ca-file": self.resolver_ca,
                         "send-login-notifications": True},
            "orbel": {"ca-file": self.server_ca},
        }

    def server_blocks(self, title):
        """The blocks the server printed under `title` ("message", "upgrade request"): the
        lines that follow each "<title> N:" line up to the next title."""
        blocks, current = [], None
        for _, line in self.server.output():
            if re.match(r"^(message|upgrade request) \d+:$", line) or line.startswith("ping on connection"):
                current = [] if line.startswith(title + " ") else None
                if current is not None:
                    blocks.append(current)
                continue
            if current is not None:
                current.append(line)
        return ["\n".join(block) for block in blocks]

    def pings(self):
        """(connection number, seconds) of every ping the server received."""
        found = []
        for _, line in self.server.output():
            match = re.match(r"^ping on connection (\d+) at (\d+) ms$", line)
            if match:
                found.append((int(match.group(1)), int(match.group(2)) / 1000.0))
        return found


class StatsdSink:
    """A UDP socket on loopback that keeps every StatsD line it receives."""

    def __init__(self, run):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            with self.lock:
                self.lines.extend(data.decode(errors="replace").splitlines())

    def total(self, name, tags="#ProtocolType:WebSocket"):
        """The sum of the counter `name` over every report, for lines that carry `tags`."""
        with self.lock:
            lines = list(self.lines)
        total = 0
        for line in lines:
            match = re.match(rf"^{re.escape(name)}:(\d+)\|c\|(.*)$", line)
            if match and tags in match.group(2):
                total += int(match.group(1))
        return total

    def matching(self, name):
        with self.lock:
            return [line for line in self.lines if line.startswith(name + ":")]


# ---------------------------------------------------------------------------------------
# The gateway and HAProxy

def toml_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return str(value)
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(toml_value(v) for v in value) + "]"
    return json.dumps(value)


def toml_text(sections):
    out = []
    for name, keys in sections.items():
        out.append(f"[{name}]")
        out.extend(f"{key} = {toml_value(value)}" for key, value in keys.items())
        out.append("")
    return "\n".join(out)


def merge(*configs):
    merged = {}
    for config in configs:
        for section, keys in config.items():
            merged.setdefault(section, {}).update(keys)
    return merged


class Gateway:
    """The gateway binary on a configuration of its own in a directory of its own."""

    def __init__(self, run, name, sections, ports=1, wrapper=()):
        self.dir = run.subdir(name)
        self.name = name
        self.ports = [run.port() for _ in range(ports)]
        os.makedirs(os.path.join(self.dir, "logs"))
        self.log_path = os.path.join(self.dir, "logs", "gateway.log")
        self.json_path = os.path.join(self.dir, "logs", "gateway-json.log")
        # Ten seconds from accept to a routed request, not the default one: a sanitizer build
        # on a machine busy with other tests can take longer than a second over a handshake.
        base = {
            "gateway": {"web-listen-endpoints": [f"127.0.0.1:{p}" for p in self.ports],
                        "request-reception-timeout-ms": 10000},
            "log": {"directory": os.path.join(self.dir, "logs"), "enable-json-log": True},
        }
        self.sections = merge(base, sections)
        self.config_path = os.path.join(self.dir, "kestrune.toml")
        self.write(self.sections)
        env = dict(os.environ)
        env.pop("KESTRUNE_LOG_LEVEL", None)
        env["HOME"] = os.path.join(self.dir, "home")
        env["XDG_CONFIG_HOME"] = os.path.join(self.dir, "home", ".config")
        env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
        self.process = Process(run, name, [*wrapper, run.binaries["gateway"], "-c", self.config_path], env=env)
        self.pid = self.process.pid
        self.wait_log(f"Listening on '127.0.0.1:{self.ports[-1]}' ({len(self.ports)}/{len(self.ports)})")

    @property
    def port(self):
        return self.ports[0]

    def write(self, sections):
        with open(self.config_path, "w") as out:
            out.write(sections if isinstance(sections, str) else toml_text(sections))

    def log(self):
        try:
            with open(self.log_path, errors="replace") as text:
                return text.read()
        except FileNotFoundError:
            return ""

    def json_events(self):
        events = []
        try:
            with open(self.json_path, errors="replace") as lines:
                for line in lines:
                    try:
                        events.append(json.loads(line))
                    except ValueError:
                        pass
        except FileNotFoundError:
            pass
        return events

    def lines(self, text):
        return [line for line in self.log().splitlines() if text in line]

    def wait_log(self, text, count=1, timeout=WAIT):
        """The log lines holding `text`, once there are `count` of them."""

        def found():
            lines = self.lines(text)
            if len(lines) >= count:
                return lines
            if self.process.proc.poll() is not None:
                # The process may have written its last lines as it ended.
                lines = self.lines(text)
                expect(len(lines) >= count, f"{self.name} ended (status {self.process.proc.returncode}) before "
                                            f"logging {text!r} {count} times; stderr: {self.process.stderr()}\n"
                                            f"log tail:\n{self.log()[-3000:]}")
                return lines
            return None

        try:
            return wait_until(found, f"{self.name} to log {text!r} {count} times", timeout)
        except Failure as failure:
            raise Failure(f"{failure}\nlog tail:\n{self.log()[-3000:]}") from None

    def send_signal(self, number):
        self.process.send_signal(number)

    def stop(self):
        """SIGTERM and the exit status."""
        return self.process.stop()

    def wait_exit(self, timeout=WAIT):
        try:
            return self.process.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"{self.name} did not exit") from None


class HAProxy:
    """HAProxy in front of the gateway, `mode tcp`, PROXY v2 towards it."""

    def __init__(self, run, name, backend_port, server_options="", global_lines=(), mode="tcp", extra=()):
        self.dir = run.subdir(name)
        self.port = run.port()
        lines = ["global", "    maxconn 8000", *(f"    {line}" for line in global_lines),
                 "defaults", f"    mode {mode}", "    timeout connect 5s", "    timeout client 1h",
                 "    timeout server 1h", *extra,
                 "frontend road", f"    bind 127.0.0.1:{self.port}", "    default_backend gateway",
                 "backend gateway", f"    server gw 127.0.0.1:{backend_port} send-proxy-v2 {server_options}"]
        self.config_path = os.path.join(self.dir, "haproxy.cfg")
        with open(self.config_path, "w") as out:
            out.write("\n".join(lines) + "\n")
        self.process = Process(run, name, ["haproxy", "-db", "-f", self.config_path])
        wait_until(lambda: listening(self.port) or self._alive(), f"{name} to listen on {self.port}")

    def _alive(self):
        expect(self.process.proc.poll() is None, f"haproxy ended: {self.process.stderr()}")
        return False

    def stop(self):
        return self.process.stop(signal.SIGUSR1)


# ---------------------------------------------------------------------------------------
# Clients

def client_tls():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def request_frame(session_id, counter=0):
    """An Orbel frame holding the client's connection request."""
    message = setup.ClientMessage()
    message.connection_request.session_id = session_id
    message.connection_request.intermediate_counter = counter
    body = message.SerializeToString()
    return struct.pack("<II", len(body), 0) + body + b"\0" * ((8 - len(body) % 8) % 8)


def decode_request(frame):
    body_length, _ = struct.unpack("<II", frame[:8])
    message = setup.ClientMessage()
    message.ParseFromString(frame[8:8 + body_length])
    return message.connection_request


def decode_server_message(frame):
    body_length, _ = struct.unpack("<II", frame[:8])
    message = setup.ServerMessage()
    message.ParseFromString(frame[8:8 + body_length])
    return message


async def open_session(port, session_id, counter=0, timeout=WAIT):
    """A WebSocket session through `port` from CLIENT_ADDRESS: upgraded, request sent and
    confirmed. Raises websockets' InvalidStatusCode when the upgrade is refused."""
    ws = await asyncio.wait_for(
        websockets.connect(f"wss://127.0.0.1:{port}/ws", ssl=client_tls(), local_addr=(CLIENT_ADDRESS, 0),
                           server_hostname="localhost", max_size=1 << 20, ping_interval=None,
                           open_timeout=timeout, close_timeout=timeout), timeout)
    await ws.send(request_frame(session_id, counter))
    reply = await asyncio.wait_for(ws.recv(), timeout)
    message = decode_server_message(reply)
    expect(message.HasField("connection_confirm"), f"session {session_id} got {message} instead of a confirm")
    return ws


async def close_session(ws):
    """Closes with 1000. The gateway should end the connection right after the closing
    handshake; only the happy path waits for that, the others give it a second."""
    ws.close_timeout = 1
    await ws.close(1000)


async def refused_status(port, timeout=WAIT):
    """The HTTP status that refuses an upgrade through `port`; fails when it is accepted."""
    try:
        ws = await asyncio.wait_for(
            websockets.connect(f"wss://127.0.0.1:{port}/ws", ssl=client_tls(), local_addr=(CLIENT_ADDRESS, 0),
                               server_hostname="localhost", ping_interval=None, open_timeout=timeout), timeout)
    except websockets.exceptions.InvalidStatusCode as refused:
        return refused.status_code
    await ws.close()
    raise Failure("the upgrade was accepted")


def https_status(port, path="/x"):
    """The status of a plain GET over TLS from CLIENT_ADDRESS (a fresh connection)."""
    import http.client
    connection = http.client.HTTPSConnection("127.0.0.1", port, context=client_tls(), timeout=WAIT,
                                             source_address=(CLIENT_ADDRESS, 0))
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        response.read()
        return response.status
    finally:
        connection.close()


def silent_connection(port, source=CLIENT_ADDRESS):
    """A TCP connection that sends nothing."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT, source_address=(source, 0))
    return sock


def peer_closed(sock, timeout=WAIT):
    """Whether the peer closed or reset `sock` within `timeout`."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False
