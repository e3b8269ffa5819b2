"""Real peers for the relay tests, all on loopback: a `websockets` server (plain or TLS), a Noise
responder from the noiseprotocol package, and a polling helper."""
import asyncio
import contextlib
import http
import time

import websockets
from websockets.utils import accept_key
from noise.connection import Keypair, NoiseConnection

NOISE_NAME = b"Noise_NK_25519_AESGCM_SHA256"


async def wait_until(predicate, timeout=5.0):
    """Polls `predicate` on the running loop until it holds; fails the test after `timeout`."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached in time")
        await asyncio.sleep(0.01)


class Seen:
    """What the server saw of its connections."""

    def __init__(self):
        self.requests = []  # (path, [(name, value), ...]) per upgrade
        self.messages = []  # messages received from the client
        self.closes = []  # (code, reason) per connection, as the client closed it
        self.connections = []  # live server-side connections


@contextlib.asynccontextmanager
async def ws_server(script, tls=None, refuse_after=None):
    """Runs `script(ws, seen)` for each connection on a loopback WebSocket server.

    Yields (url_base, seen), e.g. ("ws://127.0.0.1:PORT", seen). After the script returns the
    server waits for the client's messages until the connection ends, recording its Close.
    With `refuse_after` = n, upgrades after the first n are answered 403."""
    seen = Seen()

    def process_request(connection, request):
        if refuse_after is not None and len(seen.requests) >= refuse_after:
            return connection.respond(http.HTTPStatus.FORBIDDEN, "refused\n")
        return None

    async def handler(ws):
        seen.requests.append((ws.request.path, list(ws.request.headers.raw_items())))
        seen.connections.append(ws)
        await script(ws, seen)
        with contextlib.suppress(websockets.ConnectionClosed):
            async for message in ws:
                seen.messages.append(message)
        if ws.close_code is not None:
            seen.closes.append((ws.close_code, ws.close_reason))

    async with websockets.serve(handler, "127.0.0.1", 0, ssl=tls, ping_interval=None,
                                process_request=process_request) as server:
        port = server.sockets[0].getsockname()[1]
        scheme = "wss" if tls else "ws"
        yield f"{scheme}://127.0.0.1:{port}", seen


async def stay_open(ws, seen):
    """The default script: say nothing, keep the connection until the client ends it."""


def noise_responder(private_key: bytes):
    """A script that answers the client's NK handshake as an independent implementation."""

    async def script(ws, seen):
        first = await ws.recv()
        seen.messages.append(first)
        proto = NoiseConnection.from_name(NOISE_NAME)
        proto.set_as_responder()
        proto.set_keypair_from_private_bytes(Keypair.STATIC, private_key)
        proto.start_handshake()
        proto.read_message(first)
        await ws.send(proto.write_message(b""))
        assert proto.handshake_finished

    return script


@contextlib.asynccontextmanager
async def raw_ws_server(after_upgrade):
    """A hand-written WebSocket server on loopback: it completes each upgrade, then runs
    `after_upgrade(reader, writer)` on the raw stream, and finally closes the socket. Yields
    the ws:// URL. For behaviour that a complete server library would not show."""

    async def handle(reader, writer):
        request = await reader.readuntil(b"\r\n\r\n")
        key = [line.split(b": ", 1)[1] for line in request.split(b"\r\n")
               if line.lower().startswith(b"sec-websocket-key")][0]
        accept = accept_key(key.decode())
        writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept.encode() + b"\r\n\r\n")
        await writer.drain()
        with contextlib.suppress(ConnectionError):
            await after_upgrade(reader, writer)
        writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    async with server:
        yield f"ws://127.0.0.1:{server.sockets[0].getsockname()[1]}/"


async def read_client_frame(reader):
    """One masked frame of the client, with a payload under 126 bytes: (opcode, payload)."""
    head = await reader.readexactly(2)
    length = head[1] & 0x7F
    mask = await reader.readexactly(4)
    payload = await reader.readexactly(length)
    return head[0] & 0x0F, bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def close_frame(code, reason):
    """An unmasked Close frame from the server."""
    body = code.to_bytes(2, "big") + reason.encode()
    return bytes([0x88, len(body)]) + body
