"""connect's order of transports with the event-stream fallbacks: the WebSocket first, then
HTTP/2, then HTTP/1.1, against hypercorn servers on loopback (the fallback tests' own server,
trusted through the test-only module)."""
import asyncio
import contextlib
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest
import trustme

from _relay_core import RelayClient, generate_relay_keypair, get_active_transport

from relay_peers import wait_until, ws_server

SERVER = Path(__file__).parent.parent / "relay_http" / "event_stream_server.py"


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    ca = trustme.CA()
    folder = tmp_path_factory.mktemp("fallback-certs")
    cert = ca.issue_cert("127.0.0.1", "localhost")
    cert.cert_chain_pems[0].write_to_path(str(folder / "cert.pem"))
    cert.private_key_pem.write_to_path(str(folder / "key.pem"))
    return ca, folder


@pytest.fixture
def trusted(certificates, monkeypatch):
    import _relay_http_testing as testing

    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "all_proxy",
                 "no_proxy"):
        monkeypatch.delenv(name, raising=False)
    testing.add_trusted_test_root(certificates[0].cert_pem.bytes().decode())
    yield
    testing.clear_trusted_test_roots()


@contextlib.contextmanager
def event_stream_server(certificates, alpn, tmp_path):
    folder = certificates[1]
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with open(tmp_path / f"server-{port}.out", "wb") as out:
        process = subprocess.Popen([sys.executable, str(SERVER), str(port), str(folder / "cert.pem"),
                                    str(folder / "key.pem"), alpn, str(tmp_path / f"log-{port}")],
                                   stdout=out, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 15
        while True:
            with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), timeout=0.2):
                break
            assert process.poll() is None and time.monotonic() < deadline, "server did not start"
            time.sleep(0.05)
        yield port
    finally:
        process.kill()
        process.wait(timeout=10)


@pytest.mark.parametrize("alpn, label", [("h2", "http2-sse"), ("http/1.1", "http1-chunked")])
def test_websocket_first_then_http2_then_http1(trusted, certificates, tmp_path, alpn, label):
    with event_stream_server(certificates, alpn, tmp_path) as port:
        async def main():
            # The https scheme fails the WebSocket attempt at once; "h-3" keeps its stream open.
            c = RelayClient(f"https://127.0.0.1:{port}/ignored", "h-3~~~~~~~~~~~~~-rest", 1)
            assert await c.connect() is None
            assert (c.is_connected, c.active_transport, get_active_transport(c)) == (True, label, label)
            assert c.is_noise_encrypted is False and c.uptime_seconds > 0
            await c.disconnect()
            assert (c.is_connected, c.active_transport, get_active_transport(c)) == (False, "", label)

        asyncio.run(main())


def test_a_stream_that_ends_clears_connected(trusted, certificates, tmp_path):
    with event_stream_server(certificates, "h2", tmp_path) as port:
        async def main():
            c = RelayClient(f"https://127.0.0.1:{port}/", "f-2", 1)
            await c.connect()
            # The stream may already have ended: the kind is what connect recorded.
            assert get_active_transport(c) == "http2-sse"
            await wait_until(lambda: not c.is_connected)
            assert get_active_transport(c) == "http2-sse"

        asyncio.run(main())


def test_all_failing_gives_the_last_error(trusted, certificates, tmp_path):
    with event_stream_server(certificates, "http/1.1", tmp_path) as port:
        async def main():
            url = f"ws://127.0.0.1:{port}/"
            c = RelayClient(url, "s-503", 1)
            with pytest.raises(RuntimeError) as info:
                await c.connect()
            assert info.value.args == (
                f"All relay transports failed. Last error: chunked stream closed: HTTP status 503. "
                f"Check that {url} is reachable or configure HTTP_PROXY.",)

        asyncio.run(main())


def test_a_failed_handshake_tries_no_fallback(trusted, certificates, tmp_path):
    # The WebSocket stands but its handshake fails: the event stream must not be tried.
    with event_stream_server(certificates, "h2", tmp_path) as port:
        async def main():
            async def refuse(ws, seen):
                seen.messages.append(await ws.recv())
                await ws.send(b"short")

            async with ws_server(refuse) as (base, seen):
                c = RelayClient(base, "h-1", 1, server_pubkey=generate_relay_keypair()[1])
                with pytest.raises(RuntimeError, match="^Noise read_message: "):
                    await c.connect()
                assert (c.is_connected, get_active_transport(c)) == (False, "wss")

        asyncio.run(main())
        assert not list(tmp_path.glob(f"log-{port}")), "the fallback server saw a request"
