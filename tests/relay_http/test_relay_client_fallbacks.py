"""RelayClient falling back to the event streams, against real servers on loopback: what the
servers saw, how long a stream stays the client's connection, and the failures connect reports.
(tests/relay/test_connect_fallbacks.py covers the transport labels and the final error text.)"""
import asyncio
import time

import pytest
from _relay_core import RelayClient, generate_relay_keypair, get_active_transport

from test_fallback_streams import stream_path, token_for


def run(coro):
    return asyncio.run(coro)


async def connect(client):
    await client.connect()


def versions(server):
    return [r["http_version"] for r in server.requests()]


def gone(server):
    return [e["raw_path"] for e in server.entries() if e["type"] == "gone"]


def test_order_is_websocket_then_http2_then_http1(testing, no_proxy_env, monkeypatch, relay_server, cert_files):
    # The WebSocket reaches the server (its TLS trusts SSL_CERT_FILE) and is refused; HTTP/2 is
    # answered 503; HTTP/1.1 streams.
    monkeypatch.setenv("SSL_CERT_FILE", str(cert_files["ca"]))
    server = relay_server("h2,http/1.1")
    token = token_for("o-2")
    client = RelayClient(f"wss://127.0.0.1:{server.port}/tunnel", token, 8080)

    async def scenario():
        await client.connect()
        assert client.is_connected
        assert client.active_transport == "http1-chunked"
        assert get_active_transport(client) == "http1-chunked"
        assert client.is_noise_encrypted is False
        await client.disconnect()

    run(scenario())
    entries = server.entries()
    assert [(e["type"], e.get("http_version")) for e in entries if e["type"] != "gone"] == [
        ("websocket", "1.1"), ("http", "2"), ("http", "1.1")]
    assert entries[0]["raw_path"] == "/tunnel"
    for request in server.requests():
        assert request["raw_path"] == stream_path("o-2")
        assert dict(request["headers"])["authorization"] == "Bearer " + token


@pytest.mark.parametrize("token, text", [
    ("line\nbreak-in-the-token", "client build error: device token holds a character not allowed in a header"),
    ("nul\x00byte-in-the-token", "client build error: device token holds a character not allowed in a header"),
])
def test_a_token_that_cannot_be_a_header_fails_every_transport(no_proxy_env, token, text):
    url = "wss://127.0.0.1:9/x"
    with pytest.raises(RuntimeError) as failure:
        run(connect(RelayClient(url, token, 1)))
    assert str(failure.value) == (
        f"All relay transports failed. Last error: {text}. Check that {url} is reachable or configure HTTP_PROXY.")


def test_a_url_without_host(no_proxy_env):
    url = "not a url at all"
    with pytest.raises(RuntimeError) as failure:
        run(connect(RelayClient(url, "tok", 1)))
    assert str(failure.value) == (
        f"All relay transports failed. Last error: client build error: cannot parse relay URL: {url}. "
        f"Check that {url} is reachable or configure HTTP_PROXY.")


@pytest.mark.parametrize("form", ["https://127.0.0.1:{port}/a b", "https:\\\\127.1:{port}\\a b|\u00fc?q=x y"])
def test_a_url_that_browsers_accept_reaches_the_http2_stream(testing, no_proxy_env, relay_server, form):
    # Blanks, '|', non-ASCII, backslashes and a short IPv4 form are read as browsers read them;
    # the stream's own path is what the server sees.
    server = relay_server("h2")
    client = RelayClient(form.format(port=server.port), token_for("h-1"), 1)

    async def scenario():
        await client.connect()
        assert client.active_transport == "http2-sse"
        await wait_until_async(lambda: server.requests() != [])
        await client.disconnect()

    run(scenario())
    assert [(r["http_version"], r["raw_path"]) for r in server.requests()] == [("2", stream_path("h-1"))]


def test_the_environment_does_not_widen_the_fallbacks_trust(no_proxy_env, monkeypatch, relay_server, cert_files):
    import _relay_http_testing

    _relay_http_testing.clear_trusted_test_roots()
    monkeypatch.setenv("SSL_CERT_FILE", str(cert_files["ca"]))
    monkeypatch.setenv("SSL_CERT_DIR", str(cert_files["ca"].parent))
    server = relay_server("h2,http/1.1")
    with pytest.raises(RuntimeError, match="certificate"):
        run(connect(RelayClient(f"https://127.0.0.1:{server.port}", token_for("f-1"), 1)))
    assert server.requests() == []


def test_a_healthy_stream_stays_connected_across_many_frames(testing, no_proxy_env, relay_server):
    server = relay_server("h2")
    client = RelayClient(f"https://127.0.0.1:{server.port}", token_for("h-300"), 1)

    async def scenario():
        await client.connect()
        assert client.active_transport == "http2-sse"
        # Nothing reads the frames: the reader fills the channel and waits; the stream stays up.
        await asyncio.sleep(1.0)
        assert client.is_connected
        assert gone(server) == []
        assert client.uptime_seconds > 0.5
        await client.disconnect()
        assert client.is_connected is False
        assert client.active_transport == ""
        assert get_active_transport(client) == "http2-sse"
        # disconnect stopped the reader: the server sees its client go.
        await wait_until_async(lambda: gone(server) == [stream_path("h-300")])

    run(scenario())


async def wait_until_async(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached in time"
        await asyncio.sleep(0.02)


def test_a_stream_that_ends_right_after_its_head_clears_is_connected(testing, no_proxy_env, relay_server):
    # The reader may end before connect has made its connection the current one.
    server = relay_server("http/1.1")
    client = RelayClient(f"wss://127.0.0.1:{server.port}", token_for("f-0"), 1)

    async def scenario():
        await client.connect()
        assert client.active_transport == "http1-chunked" or not client.is_connected
        await wait_until_async(lambda: not client.is_connected)
        assert get_active_transport(client) == "http1-chunked"

    run(scenario())


def test_a_new_connect_replaces_the_stream_and_the_old_end_does_not_clear_connected(
        testing, no_proxy_env, relay_server):
    server = relay_server("h2")
    client = RelayClient(f"https://127.0.0.1:{server.port}", token_for("h-1"), 1)

    async def scenario():
        await client.connect()
        await client.connect()
        # The first stream is stopped once the second stands; its end leaves `connected` alone.
        await wait_until_async(lambda: len(gone(server)) == 1)
        await asyncio.sleep(0.2)
        assert client.is_connected
        await client.disconnect()
        await wait_until_async(lambda: len(gone(server)) == 2)

    run(scenario())
    assert versions(server) == ["2", "2"]


def test_noise_is_not_reported_after_a_fallback(testing, no_proxy_env, monkeypatch, relay_server, cert_files):
    monkeypatch.setenv("SSL_CERT_FILE", str(cert_files["ca"]))
    private, public = generate_relay_keypair()
    server = relay_server("h2,http/1.1", noise_key=private)
    client = RelayClient(f"wss://127.0.0.1:{server.port}/tunnel", token_for("h-1"), 1, server_pubkey=public)

    async def scenario():
        await client.connect()  # the WebSocket with the Noise handshake
        assert (client.active_transport, client.is_noise_encrypted) == ("wss", True)
        await client.connect()  # the WebSocket is refused now: HTTP/2
        assert (client.active_transport, client.is_noise_encrypted) == ("http2-sse", False)
        await client.disconnect()

    run(scenario())


def test_cancelling_connect_while_a_fallback_awaits_its_head(no_proxy_env):
    import socket

    # A listener that never accepts: TLS and the head never come.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(4)
        client = RelayClient(f"https://127.0.0.1:{silent.getsockname()[1]}", "tok", 1)

        async def scenario():
            future = client.connect()
            await asyncio.sleep(0.5)
            future.cancel()
            with pytest.raises(asyncio.CancelledError):
                await future
            await asyncio.sleep(0.5)
            assert client.is_connected is False
            assert client.active_transport == ""

        started = time.monotonic()
        run(scenario())
        assert time.monotonic() - started < 5
