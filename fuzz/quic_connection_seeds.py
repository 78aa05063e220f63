#!/usr/bin/env python3
"""Writes the seed inputs of the quic_connection fuzz target into fuzz/corpus/quic_connection/.

Each seed is a script in the target's input format (see fuzz/quic_connection.cpp): a first byte
(the mode, the version and the cipher suites), then records. The frames are the ones a client may send (and some it may not) at each level,
so that the fuzzer starts from inputs that pass decryption and reach the frame handlers.
Run it again after changing the input format; it replaces the seeds it wrote (seed-*).
"""

import pathlib
import struct

OUT = pathlib.Path(__file__).resolve().parent / "corpus" / "quic_connection"


def varint(v: int) -> bytes:
    if v < 1 << 6:
        return bytes([v])
    if v < 1 << 14:
        return struct.pack(">H", v | 0x4000)
    if v < 1 << 30:
        return struct.pack(">I", v | 0x80000000)
    return struct.pack(">Q", v | 0xC000000000000000)


def frame(ty: int, *fields: int, data: bytes = b"") -> bytes:
    return varint(ty) + b"".join(varint(f) for f in fields) + data


def with_len(data: bytes) -> bytes:
    return varint(len(data)) + data


PING = frame(0x01)
PADDING = bytes(8)
ACK0 = frame(0x02, 0, 0, 0, 0)
ACK_ECN = frame(0x03, 2, 10, 0, 2, 1, 0, 1)
CRYPTO = frame(0x06, 0, data=with_len(b"\x01\x00\x00\x04\x03\x03\x00\x00"))
CRYPTO_FAR = frame(0x06, 16380, data=with_len(b"\x00" * 8))
CLOSE_TRANSPORT = frame(0x1C, 0x0A, 0x08, data=with_len(b"bye"))
CLOSE_APP = frame(0x1D, 42, data=with_len(b"Force disconnection on draining"))

ONE_RTT_FRAMES = {
    "ping": PING,
    "ack": ACK0,
    "ack-ecn": ACK_ECN,
    "ack-ranges": frame(0x02, 20, 3, 2, 1, 1, 2, 3, 1),
    "reset-stream": frame(0x04, 0, 7, 100),
    "stop-sending": frame(0x05, 1, 9),
    "crypto": CRYPTO,
    "new-token": frame(0x07, data=with_len(b"token")),
    "stream": frame(0x08, 0) + b"hello",
    "stream-off-len-fin": frame(0x0F, 4, 100, data=with_len(b"world")),
    "stream-uni": frame(0x0A, 2, data=with_len(b"uni")),
    "stream-server-uni": frame(0x0A, 3, data=with_len(b"x")),
    "max-data": frame(0x10, 1 << 20),
    "max-stream-data": frame(0x11, 1, 1 << 16),
    "max-streams-bidi": frame(0x12, 100),
    "max-streams-uni": frame(0x13, 1 << 60),
    "data-blocked": frame(0x14, 100),
    "stream-data-blocked": frame(0x15, 0, 100),
    "streams-blocked-bidi": frame(0x16, 8),
    "streams-blocked-uni": frame(0x17, 9),
    "new-connection-id": frame(0x18, 1, 0, data=with_len(bytes(range(1, 9))) + bytes(range(16))),
    "new-connection-id-retire": frame(0x18, 5, 4, data=with_len(bytes(range(2, 10))) + bytes(range(16, 32))),
    "retire-connection-id": frame(0x19, 0),
    "path-challenge": frame(0x1A, data=bytes(range(8))),
    "path-response": frame(0x1B, data=bytes(range(8))),
    "close-transport": CLOSE_TRANSPORT,
    "close-app": CLOSE_APP,
    "handshake-done": frame(0x1E),
    "immediate-ack": frame(0x1F),
    "datagram": frame(0x30) + b"dgram",
    "datagram-len": frame(0x31, data=with_len(b"dgram")),
    "ack-frequency": frame(0xAF, 1, 10, 25000, 2),
    "ack-frequency-huge-delay": frame(0xAF, 2, 10, 1 << 24, 2),
    "unknown": frame(0x21),
    "combo": PING + ACK0 + frame(0x08, 0) + b"abc" + frame(0x10, 1 << 20) + frame(0x30) + b"d",
}

# Frames a client may send in Initial and Handshake packets, and some it may not.
LONG_FRAMES = {
    "crypto": CRYPTO,
    "crypto-far": CRYPTO_FAR,
    "ack": ACK0,
    "ack-ecn": ACK_ECN,
    "ping-padding": PING + PADDING,
    "close": CLOSE_TRANSPORT,
    "close-app": CLOSE_APP,
    "stream": frame(0x08, 0) + b"early",
    "handshake-done": frame(0x1E),
    "new-token": frame(0x07, data=with_len(b"t")),
}


def u16(n: int) -> bytes:
    return struct.pack(">H", n)


# Mode 0 records.
def raw(datagram: bytes, other_address: bool = False, ecn: int = 0) -> bytes:
    op = 0x10 if other_address else 0
    op |= ecn << 5
    return bytes([op]) + (b"\x07" if other_address else b"") + u16(len(datagram)) + datagram


def sealed_initial(payload: bytes, tail: bytes | None = None, twice: bool = False) -> bytes:
    op = 0x01 | (0x20 if tail is not None else 0) | (0x40 if twice else 0)
    return bytes([op]) + u16(len(payload)) + payload + (u16(len(tail)) + tail if tail is not None else b"")


def sealed_handshake(payload: bytes) -> bytes:
    return b"\x02" + u16(len(payload)) + payload


def time_passes(millis: int, hear: bool) -> bytes:
    return bytes([0x13 if hear else 0x03, millis])


def long_header(first: int, version: int, dcid: bytes, scid: bytes, rest: bytes) -> bytes:
    return bytes([first]) + struct.pack(">I", version) + bytes([len(dcid)]) + dcid + bytes([len(scid)]) + scid + rest


# Mode 1 records.
def one_rtt(payload: bytes, gap: int = 0, twice: bool = False, flip_key_phase: bool = False) -> bytes:
    flags = gap | (0x40 if twice else 0) | (0x80 if flip_key_phase else 0)
    return bytes([flags]) + u16(len(payload)) + payload


# Mode 2 steps (the op numbers of Harness::step).
def s_raw(payload: bytes, port: int | None = None) -> bytes:
    if port is None:
        return bytes([0, len(payload)]) + payload
    return bytes([0x10, port, len(payload)]) + payload


def s_stream(pick: int, offset16: int, len4: int, fin: bool = False, server_send_side: bool = False,
             fine: bool = False) -> bytes:
    """With `fine`, the offset and length count single bytes rather than 16 and 4."""
    op = 1 | (0x10 if server_send_side else 0) | (0x20 if fin else 0) | (0x40 if fine else 0)
    return bytes([op, pick]) + u16(offset16) + bytes([len4])


def s_ack(below: int, length: int, delay: int = 0, ecn: tuple[int, int, int] | None = None) -> bytes:
    op = 2 | (0x10 if ecn else 0)
    out = bytes([op, below, length])
    if ecn:
        out += bytes(ecn)
    return out + u16(delay)


def s_open(uni: bool = False) -> bytes:
    return bytes([3 | (0x10 if uni else 0)])


def s_write(pick: int, len64: int) -> bytes:
    return bytes([4, pick, len64])


def s_finish(pick: int) -> bytes:
    return bytes([5, pick])


def s_reset(pick: int, code: int) -> bytes:
    return bytes([6, pick, code])


def s_stop(pick: int, code: int) -> bytes:
    return bytes([7, pick, code])


def s_read(pick: int, budget64: int, unordered: bool = False) -> bytes:
    return bytes([8 | (0x10 if unordered else 0), pick, budget64])


def s_datagram(len8: int, drop: bool = False, flip_bypass: bool = False) -> bytes:
    return bytes([9 | (0x10 if drop else 0) | (0x20 if flip_bypass else 0), len8])


def s_close(code: int) -> bytes:
    return bytes([10, code])


def s_time(millis: int) -> bytes:
    return bytes([11, millis])


def s_client_stream(len256: int, uni: bool = False, fin: bool = True) -> bytes:
    return bytes([12 | (0x10 if uni else 0) | (0x20 if fin else 0), len256])


def s_client_datagram(len8: int) -> bytes:
    return bytes([13, len8])


def s_key_update(client: bool) -> bytes:
    return bytes([14 | (0x10 if client else 0)])


def s_client_silent(silent: bool) -> bytes:
    return bytes([15 | (0x10 if silent else 0)])


def seeds() -> dict[str, bytes]:
    out: dict[str, bytes] = {}
    dcid = bytes(range(8))
    # Mode 0: the server mid-handshake.
    for name, payload in LONG_FRAMES.items():
        out[f"hs-initial-{name}"] = b"\x00" + sealed_initial(payload)
        out[f"hs-handshake-{name}"] = b"\x00" + time_passes(40, True) + sealed_handshake(payload)
    out["hs-raw-short"] = b"\x00" + raw(bytes([0x40]) + dcid + bytes(30))
    out["hs-raw-reset-20"] = b"\x00" + raw(bytes([0x40]) + bytes(19))
    out["hs-raw-reset-21"] = b"\x00" + raw(bytes([0x40]) + bytes(20))
    out["hs-raw-unknown-version"] = b"\x00" + raw(long_header(0xC0, 0x1A2A3A4A, dcid, dcid, bytes(1200)))
    out["hs-raw-vn"] = b"\x00" + raw(long_header(0x80, 0, dcid, dcid, struct.pack(">I", 1)))
    out["hs-raw-retry"] = b"\x00" + raw(long_header(0xF0, 1, dcid, dcid, bytes(40)))
    out["hs-raw-initial-junk"] = b"\x00" + raw(long_header(0xC3, 1, dcid, dcid, b"\x00" + varint(1100) + bytes(1100)))
    out["hs-raw-ten-initials"] = b"\x00" + raw(
        b"".join(long_header(0xC0, 1, dcid, dcid, b"\x00" + varint(100) + bytes(100)) for _ in range(10)))
    out["hs-raw-new-address"] = b"\x00" + raw(long_header(0xC0, 1, dcid, dcid, b"\x00" + varint(20) + bytes(1200)),
                                              other_address=True, ecn=2)
    out["hs-initial-junk-after"] = b"\x00" + sealed_initial(PING, tail=bytes(5))
    out["hs-initial-other-dcid-after"] = b"\x00" + sealed_initial(
        PING, tail=long_header(0xE0, 1, bytes(8), dcid, varint(30) + bytes(30)))
    out["hs-initial-replayed"] = b"\x00" + sealed_initial(CRYPTO, twice=True)
    out["hs-time-probes"] = b"\x00" + time_passes(255, False) * 4
    out["hs-full"] = b"\x00" + time_passes(40, True) + time_passes(40, True) + sealed_handshake(ACK0)
    # Mode 1: 1-RTT payloads into an established server.
    for name, payload in ONE_RTT_FRAMES.items():
        out[f"1rtt-{name}"] = b"\x01" + one_rtt(payload)
    out["1rtt-replayed"] = b"\x01" + one_rtt(ONE_RTT_FRAMES["stream"], twice=True)
    out["1rtt-key-phase-flip"] = b"\x01" + one_rtt(PING, flip_key_phase=True) * 3 + one_rtt(PING)
    out["1rtt-many"] = b"\x01" + b"".join(one_rtt(p, gap=5) for p in ONE_RTT_FRAMES.values())
    # Mode 2: scripts on open streams.
    out["script-streams"] = b"\x02" + (s_open() + s_open(uni=True) + s_write(1, 20) + s_write(3, 4) + s_finish(1) +
                                       s_time(50) + s_client_stream(40) + s_time(50) + s_read(0, 255) +
                                       s_read(4, 10, unordered=True) + s_time(50))
    out["script-reset-stop"] = b"\x02" + (s_client_stream(100, fin=False) + s_time(30) + s_stop(0, 3) + s_reset(0, 4) +
                                          s_open() + s_write(1, 255) + s_reset(1, 5) + s_time(50))
    out["script-frames"] = b"\x02" + (s_stream(0, 0, 16) + s_stream(0, 1000, 16, fin=True) + s_stream(2, 0, 255) +
                                      s_stream(5, 4000, 8, server_send_side=True) + s_ack(0, 3) +
                                      s_ack(0, 255, delay=0xFFFF, ecn=(5, 0, 9)) + s_ack(200, 1) +
                                      s_raw(ONE_RTT_FRAMES["max-streams-uni"]) + s_raw(ONE_RTT_FRAMES["reset-stream"]))
    out["script-fragments"] = b"\x02" + b"".join(s_stream(0, 5000 - 3 * i, 1, fine=True) for i in range(40)) + (
        s_stream(8, 3, 2, fine=True) + s_stream(8, 1, 1, fine=True) + s_time(20) + s_read(0, 10))
    out["script-datagrams"] = b"\x02" + (s_datagram(100) + s_datagram(200, drop=True) + s_client_datagram(100) +
                                         s_time(30) + s_datagram(255) * 4 + s_time(30) +
                                         s_datagram(200, flip_bypass=True) + s_datagram(200) * 20 + s_write(1, 255) +
                                         s_time(30))
    out["script-key-update"] = b"\x02" + (s_time(30) + s_key_update(client=True) + s_client_stream(10) + s_time(40) +
                                          s_key_update(client=False) + s_open() + s_write(1, 10) + s_time(40))
    out["script-silent-client"] = b"\x02" + (s_open() + s_write(1, 255) + s_client_silent(True) + s_time(255) +
                                             s_time(255) + s_client_silent(False) + s_time(100))
    out["script-new-path"] = b"\x02" + (s_open() + s_write(1, 100) + s_raw(PING, port=7) + s_time(5) +
                                       s_raw(ONE_RTT_FRAMES["path-response"], port=7) + s_time(30) +
                                       s_raw(ONE_RTT_FRAMES["path-challenge"], port=9) + s_time(50) + s_raw(PING) +
                                       s_time(50))
    out["script-close"] = b"\x02" + (s_open() + s_write(1, 10) + s_close(42) + s_write(1, 10) + s_open() + s_time(50) +
                                     s_raw(PING))
    # The first byte also picks the version (above the mode, modulo 3) and the cipher suites
    # (above that, modulo 3): a few seeds of each mode under every choice.
    for name in ("hs-initial-crypto", "1rtt-combo", "script-streams"):
        for first in (3, 6, 9, 18):
            out[f"{name}-first-{first + out[name][0]}"] = bytes([first + out[name][0]]) + out[name][1:]
    return out


def main() -> None:
    OUT.mkdir(parents=True, exist_ok=True)
    for old in OUT.glob("seed-*"):
        old.unlink()
    for name, data in seeds().items():
        (OUT / f"seed-{name}").write_bytes(data)


if __name__ == "__main__":
    main()
