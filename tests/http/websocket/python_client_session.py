#!/usr/bin/python3
"""One session through the gateway as a python3-websockets 10.4 client sees it.

    python_client_session.py <wss url> <gateway CA file> <request frame, hex> <idle seconds>

Connects offering permessage-deflate (the library's default) and keeping its own
keepalive short, checks that the gateway accepted no extension, sends the connection
request, prints the answer as "answer <hex>", then sends nothing for the idle time while
the pings of both sides go on. The session must still be open afterwards: a message sent
then comes back (the remote-display server echoes), and the client's close (1000, "done")
is answered with the same frame, after which the gateway ends the connection. Prints "idle session survived" and "closed 1000 done", and
exits 0; any failure exits 1 with the reason. Every wait is bounded."""

import asyncio
import ssl
import sys

import websockets

WAIT = 10.0


def fail(reason):
    print(f"FAILED: {reason}", flush=True)
    sys.exit(1)


async def session(url, ca_file, request, idle):
    context = ssl.create_default_context(cafile=ca_file)
    context.check_hostname = False  # the gateway's self-signed certificate names its host, not 127.0.0.1
    async with websockets.connect(url, ssl=context, open_timeout=WAIT, ping_interval=1, ping_timeout=WAIT,
                                  close_timeout=WAIT, max_size=None) as ws:
        offered = ws.request_headers.get("Sec-WebSocket-Extensions", "")
        if "permessage-deflate" not in offered:
            fail(f"the client offered no compression: {offered!r}")
        accepted = ws.response_headers.get("Sec-WebSocket-Extensions")
        if accepted is not None or ws.extensions:
            fail(f"the gateway accepted an extension: {accepted!r}")
        print("compression declined", flush=True)

        await ws.send(request)
        answer = await asyncio.wait_for(ws.recv(), WAIT)
        if not isinstance(answer, bytes):
            fail(f"the answer is text: {answer!r}")
        print(f"answer {answer.hex()}", flush=True)

        await asyncio.sleep(idle)
        await ws.send(b"still here")
        echoed = await asyncio.wait_for(ws.recv(), WAIT)
        if echoed != b"still here":
            fail(f"after the idle time: {echoed!r}")
        print("idle session survived", flush=True)

        # The gateway, the server of this connection, ends TLS and TCP once closes went both
        # ways; a close still waiting after half the client's own close time-out did not.
        try:
            await asyncio.wait_for(ws.close(1000, "done"), WAIT / 2)
        except asyncio.TimeoutError:
            fail("the gateway did not end the connection after the closing handshake")
        print(f"closed {ws.close_code} {ws.close_reason}", flush=True)


def main():
    if len(sys.argv) != 5:
        fail("usage: python_client_session.py <wss url> <ca file> <request hex> <idle seconds>")
    url, ca_file, request_hex, idle = sys.argv[1:]
    try:
        asyncio.run(asyncio.wait_for(session(url, ca_file, bytes.fromhex(request_hex), float(idle)),
                                     float(idle) + 4 * WAIT))
    except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException) as error:
        fail(repr(error))


if __name__ == "__main__":
    main()
