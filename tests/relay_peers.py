"""Real peers for the relay tests (tests/relay and tests/relay_http), all on loopback: a
`websockets` server (plain or TLS), a hand-written WebSocket server, a Noise responder from the
noiseprotocol package, the hypercorn event-stream server (relay_http/event_stream_server.py) run
as a child process, server certificates from a trustme authority, and a polling helper."""
import asyncio
import contextlib
import http
import json
import socket
import subprocess
import sys
import time
from pathlib import Path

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


EVENT_STREAM_SERVER = Path(__file__).parent / "relay_http" / "event_stream_server.py"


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


def server_certificate_files(ca, folder):
    """Writes the authority's certificate and a server certificate for 127.0.0.1 and localhost
    with its key into `folder`; returns their paths as {"ca", "cert", "key"}."""
    server = ca.issue_cert("127.0.0.1", "localhost")
    paths = {"ca": folder / "ca.pem", "cert": folder / "cert.pem", "key": folder / "key.pem"}
    ca.cert_pem.write_to_path(paths["ca"])
    server.cert_chain_pems[0].write_to_path(paths["cert"])
    server.private_key_pem.write_to_path(paths["key"])
    return paths


@contextlib.contextmanager
def trusted_test_root(ca):
    """The test-only module, with the test authority trusted by the fallbacks until the end."""
    import _relay_http_testing as testing

    testing.add_trusted_test_root(ca.cert_pem.bytes().decode())
    try:
        yield testing
    finally:
        testing.clear_trusted_test_roots()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process, what):
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"{what} exited with {process.returncode}")
        with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return
        time.sleep(0.05)
    raise RuntimeError(f"{what} did not listen on {port}")


@contextlib.contextmanager
def child(args, port, what, log):
    """Runs `args` until the block ends, once it listens on `port`; its output goes to `log`."""
    with open(log, "wb") as out:
        process = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT)
    try:
        wait_for_port(port, process, what)
        yield process
    finally:
        process.kill()
        process.wait(timeout=10)


class EventStreamServer:
    def __init__(self, port, log):
        self.port = port
        self.log = log
        self.base_url = f"https://127.0.0.1:{port}"

    def entries(self):
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines()]

    def requests(self):
        """The event-stream requests, in the order they arrived."""
        return [e for e in self.entries() if e["type"] == "http"]


@contextlib.contextmanager
def event_stream_server(alpn, cert_files, folder, noise_key=None):
    """The event-stream server accepting the ALPN protocols `alpn` (and, with a key, one Noise
    WebSocket), logging what it sees into `folder`."""
    port = free_port()
    log = folder / f"requests-{port}.jsonl"
    args = [sys.executable, str(EVENT_STREAM_SERVER), str(port), str(cert_files["cert"]),
            str(cert_files["key"]), alpn, str(log)] + ([noise_key] if noise_key else [])
    with child(args, port, f"{alpn} server", folder / f"server-{port}.out"):
        yield EventStreamServer(port, log)
