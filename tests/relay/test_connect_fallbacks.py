"""connect's order of transports with the event-stream fallbacks: the WebSocket first, then
HTTP/2, then HTTP/1.1, against hypercorn servers on loopback (the fallback tests' own server,
trusted through the test-only module)."""
import asyncio

import pytest
import trustme

from _relay_core import RelayClient, generate_relay_keypair, get_active_transport

from relay_peers import event_stream_server, server_certificate_files, trusted_test_root, wait_until, ws_server


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    ca = trustme.CA()
    return ca, server_certificate_files(ca, tmp_path_factory.mktemp("fallback-certs"))


@pytest.fixture
def trusted(certificates, monkeypatch):
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "all_proxy",
                 "no_proxy"):
        monkeypatch.delenv(name, raising=False)
    with trusted_test_root(certificates[0]):
        yield


@pytest.mark.parametrize("alpn, label", [("h2", "http2-sse"), ("http/1.1", "http1-chunked")])
def test_websocket_first_then_http2_then_http1(trusted, certificates, tmp_path, alpn, label):
    with event_stream_server(alpn, certificates[1], tmp_path) as server:
        async def main():
            # The https scheme fails the WebSocket attempt at once; "h-3" keeps its stream open.
            c = RelayClient(f"{server.base_url}/ignored", "h-3~~~~~~~~~~~~~-rest", 1)
            assert await c.connect() is None
            assert (c.is_connected, c.active_transport, get_active_transport(c)) == (True, label, label)
            assert c.is_noise_encrypted is False and c.uptime_seconds > 0
            await c.disconnect()
            assert (c.is_connected, c.active_transport, get_active_transport(c)) == (False, "", label)

        asyncio.run(main())


def test_a_stream_that_ends_clears_connected(trusted, certificates, tmp_path):
    with event_stream_server("h2", certificates[1], tmp_path) as server:
        async def main():
            c = RelayClient(f"{server.base_url}/", "f-2", 1)
            await c.connect()
            # The stream may already have ended: the kind is what connect recorded.
            assert get_active_transport(c) == "http2-sse"
            await wait_until(lambda: not c.is_connected)
            assert get_active_transport(c) == "http2-sse"

        asyncio.run(main())


def test_all_failing_gives_the_last_error(trusted, certificates, tmp_path):
    with event_stream_server("http/1.1", certificates[1], tmp_path) as server:
        async def main():
            url = f"ws://127.0.0.1:{server.port}/"
            c = RelayClient(url, "s-503", 1)
            with pytest.raises(RuntimeError) as info:
                await c.connect()
            assert info.value.args == (
                f"All relay transports failed. Last error: chunked stream closed: HTTP status 503. "
                f"Check that {url} is reachable or configure HTTP_PROXY.",)

        asyncio.run(main())


def test_a_failed_handshake_tries_no_fallback(trusted, certificates, tmp_path):
    # The WebSocket stands but its handshake fails: the event stream must not be tried.
    with event_stream_server("h2", certificates[1], tmp_path) as server:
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
        assert not server.log.exists(), "the fallback server saw a request"
