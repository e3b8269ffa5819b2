"""connect, the receive loop and disconnect against a real WebSocket server on loopback, over
plain TCP and over TLS with test certificates."""
import asyncio
import os
import socket
import ssl

import pytest
import websockets

from _relay_core import RelayClient, get_active_transport

from relay_peers import close_frame, raw_ws_server, read_client_frame, stay_open, wait_until, ws_server

FINAL_PREFIX = "All relay transports failed. Last error: "


def final_suffix(url):
    return f". Check that {url} is reachable or configure HTTP_PROXY."


@pytest.fixture(params=["ws", "wss"])
def scheme(request, tls_server_context, trust_ca):
    return request.param


def server_tls(scheme, tls_server_context):
    return tls_server_context if scheme == "wss" else None


def test_upgrade_request_as_the_server_sees_it(scheme, tls_server_context):
    async def main():
        async with ws_server(stay_open, server_tls(scheme, tls_server_context)) as (base, seen):
            port = int(base.rsplit(":", 1)[1])
            c = RelayClient(f"{base}/tunnel?device=1", "tok-123", 9000)
            assert await c.connect() is None
            assert (c.is_connected, c.active_transport, get_active_transport(c)) == (True, "wss", "wss")
            assert c.uptime_seconds > 0.0
            assert c.is_noise_encrypted is False
            await c.disconnect()
            path, headers = seen.requests[0]
            assert path == "/tunnel?device=1"
            names = [name for name, _ in headers]
            assert names == ["Host", "Connection", "Upgrade", "Sec-WebSocket-Version", "Sec-WebSocket-Key",
                             "authorization"]
            values = dict(headers)
            assert values["Host"] == f"127.0.0.1:{port}"
            assert values["Connection"] == "Upgrade" and values["Upgrade"] == "websocket"
            assert values["Sec-WebSocket-Version"] == "13"
            assert len(values["Sec-WebSocket-Key"]) == 24
            assert values["authorization"] == "Bearer tok-123"

    asyncio.run(main())


def test_bytes_relayed_counts_every_kind_of_message(scheme, tls_server_context):
    async def script(ws, seen):
        await ws.send("héllo")  # 6 bytes in UTF-8
        await ws.send(b"")  # 0
        await ws.send(b"\x00" * 70000)  # 70000: larger than one read
        await ws.ping(b"abcd")  # 4
        await ws.pong(b"xy")  # 2 (unsolicited)
        await ws.close(1000, "bye")  # 3: the reason, not the code

    async def main():
        async with ws_server(script, server_tls(scheme, tls_server_context)) as (base, seen):
            c = RelayClient(base, "t", 1)
            await c.connect()
            await wait_until(lambda: not c.is_connected)
            assert c.bytes_relayed == 6 + 0 + 70000 + 4 + 2 + 3
            # The stream ended: the flag is cleared, the rest is kept.
            assert (c.active_transport, get_active_transport(c), c.uptime_seconds) == ("", "wss", 0.0)
            await c.disconnect()
            assert c.bytes_relayed == 70015

    asyncio.run(main())


MESSAGE_LIMIT = 16 * 1024 * 1024


def server_frame(first_byte, length, with_payload=True):
    """An unmasked frame from the server; without its payload it only announces `length`."""
    if length < 126:
        head = bytes([first_byte, length])
    elif length < 1 << 16:
        head = bytes([first_byte, 126]) + length.to_bytes(2, "big")
    else:
        head = bytes([first_byte, 127]) + length.to_bytes(8, "big")
    return head + (bytes(length) if with_payload else b"")


BINARY, BINARY_FIRST_PART, LAST_PART = 0x82, 0x02, 0x80


@pytest.mark.parametrize("frames, counted, client_close", [
    ([server_frame(BINARY, MESSAGE_LIMIT), server_frame(BINARY, 5)], MESSAGE_LIMIT + 5, 1000),
    ([server_frame(BINARY_FIRST_PART, MESSAGE_LIMIT - 1), server_frame(LAST_PART, 1)], MESSAGE_LIMIT, 1000),
    ([server_frame(BINARY, MESSAGE_LIMIT + 1, with_payload=False)], 0, 1009),
    ([server_frame(BINARY_FIRST_PART, MESSAGE_LIMIT), server_frame(LAST_PART, 1, with_payload=False)], None, 1009),
], ids=["limit", "limit-in-2-frames", "over", "over-in-2-frames"])
def test_a_message_over_16_mib_closes_with_1009(frames, counted, client_close):
    closes = []

    async def script(reader, writer):
        for frame in frames:
            writer.write(frame)
        await writer.drain()
        opcode, payload = await read_client_frame(reader)  # our disconnect's Close, or the refusal
        closes.append((opcode, int.from_bytes(payload[:2], "big")))

    async def main():
        async with raw_ws_server(script) as url:
            c = RelayClient(url, "t", 1)
            await c.connect()
            if client_close == 1000:
                await wait_until(lambda: c.bytes_relayed == counted)
                assert c.is_connected
                await c.disconnect()
            else:
                # The frame that announces too much is refused from its header, unread.
                await wait_until(lambda: not c.is_connected)
                if counted is not None:
                    assert c.bytes_relayed == counted
            assert closes == [(0x8, client_close)]

    asyncio.run(main())


def test_disconnect_sends_close_1000_and_waits_for_the_echo(scheme, tls_server_context):
    async def main():
        async with ws_server(stay_open, server_tls(scheme, tls_server_context)) as (base, seen):
            c = RelayClient(base, "t", 1)
            await c.connect()
            assert c.is_connected
            await c.disconnect()
            assert c.is_connected is False and c.active_transport == ""
            # The server's echo carries the same reason: counted before the future resolved.
            assert c.bytes_relayed == len("client disconnect")
            await wait_until(lambda: seen.closes)
            assert seen.closes == [(1000, "client disconnect")]
            assert get_active_transport(c) == "wss"

    asyncio.run(main())


async def never_answer(reader, writer):
    await reader.read()  # until the client shuts the socket


def answer_close_then_hold_tcp(seconds):
    """Answers the client's Close at once, then ends TCP after `seconds` (None: never by itself)."""

    async def script(reader, writer):
        opcode, payload = await read_client_frame(reader)
        assert (opcode, payload) == (0x8, (1000).to_bytes(2, "big") + b"client disconnect")
        writer.write(close_frame(1000, "bye now"))
        await writer.drain()
        await (reader.read() if seconds is None else asyncio.sleep(seconds))

    return script


@pytest.mark.parametrize("server, counted, least, most", [
    (never_answer, 0, 0.4, 3.0),
    (answer_close_then_hold_tcp(0.6), len("bye now"), 0.0, 1.5),
    (answer_close_then_hold_tcp(None), len("bye now"), 0.0, 1.5),
], ids=["silent", "echo-then-tcp-for-0.6s", "echo-then-tcp-until-shut"])
def test_disconnect_waits_at_most_500_ms_and_counts_an_echo_that_came_in_time(server, counted, least, most):
    async def main():
        async with raw_ws_server(server) as url:
            c = RelayClient(url, "t", 1)
            await c.connect()
            loop = asyncio.get_running_loop()
            started = loop.time()
            await c.disconnect()
            elapsed = loop.time() - started
            assert least < elapsed < most  # the 500 ms limit, with room for a loaded machine
            assert (c.bytes_relayed, c.is_connected) == (counted, False)

    asyncio.run(main())


def test_a_cancelled_disconnect_still_ends_the_connection_state():
    # The relay never answers the Close: the disconnect is given up after 0.1 s.
    async def main():
        async with raw_ws_server(never_answer) as url:
            c = RelayClient(url, "t", 1)
            await c.connect()
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(c.disconnect(), 0.1)
            await wait_until(lambda: not c.is_connected, timeout=1.0)
            # As after a receive loop that ended.
            assert (c.active_transport, c.uptime_seconds, get_active_transport(c), c.bytes_relayed) == (
                "", 0.0, "wss", 0)
            await c.connect()
            assert (c.is_connected, c.active_transport) == (True, "wss")
            await c.disconnect()
            assert c.is_connected is False

    asyncio.run(main())


def test_untrusted_certificate_is_refused(ca, tmp_path, monkeypatch):
    import trustme
    other = trustme.CA()
    path = tmp_path / "other.pem"
    other.cert_pem.write_to_path(str(path))
    monkeypatch.setenv("SSL_CERT_FILE", str(path))
    monkeypatch.setenv("SSL_CERT_DIR", str(tmp_path / "none"))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ca.issue_cert("localhost", "127.0.0.1").configure_cert(ctx)
    refused_upgrade(ctx, "127.0.0.1")


def test_wrong_host_name_is_refused(ca, trust_ca):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ca.issue_cert("relay.example").configure_cert(ctx)
    refused_upgrade(ctx, "127.0.0.1")
    refused_upgrade(ctx, "localhost")


def refused_upgrade(ctx, host):
    async def main():
        async with ws_server(stay_open, ctx) as (base, seen):
            url = base.replace("127.0.0.1", host)
            c = RelayClient(url, "t", 1)
            with pytest.raises(RuntimeError) as info:
                await c.connect()
            message = info.value.args[0]
            assert message.startswith(FINAL_PREFIX) and message.endswith(final_suffix(url))
            assert seen.requests == []  # no upgrade ever reached the server
            assert c.is_connected is False

    asyncio.run(main())


@pytest.mark.parametrize("token", ["line\nbreak", "nul\x00", "cr\r", "del\x7f"])
def test_a_token_that_cannot_be_a_header_never_reaches_the_server(token):
    async def main():
        async with ws_server(stay_open) as (base, seen):
            c = RelayClient(base, token, 1)
            with pytest.raises(RuntimeError, match="^" + FINAL_PREFIX):
                await c.connect()
            assert seen.requests == []

    asyncio.run(main())


@pytest.mark.parametrize("url", ["not a url", "http://127.0.0.1:1/", "ws://127.0.0.1:1/", "ws://[::1]:1/"])
def test_failed_attempts_end_with_the_final_message(url):
    async def main():
        c = RelayClient(url, "t", 1)
        with pytest.raises(RuntimeError) as info:
            await c.connect()
        assert info.value.args[0].startswith(FINAL_PREFIX)
        assert info.value.args[0].endswith(final_suffix(url))
        assert (c.is_connected, get_active_transport(c)) == (False, "wss")

    asyncio.run(main())


def test_url_and_token_as_the_upgrade_carries_them():
    async def main():
        async with ws_server(stay_open) as (base, seen):
            port = int(base.rsplit(":", 1)[1])
            cases = [  # url, token, Host, request target, authorization
                (f"ws://LocalHost:{port}", "t", f"localhost:{port}", "/", "Bearer t"),
                (f"  ws://127.0.0.1:{port}/x  ", "t", f"127.0.0.1:{port}", "/x", "Bearer t"),
                (f"ws://127.0.0.1:{port}/a?b=c", "a\tb", f"127.0.0.1:{port}", "/a?b=c", "Bearer a\tb"),
                # Read as browsers read URLs: IPv4 short forms, backslashes, percent-encoded
                # path and query.
                (f"ws://127.1:{port}/a b|\u00fc?q=x y'", "t", f"127.0.0.1:{port}", "/a%20b|%C3%BC?q=x%20y%27",
                 "Bearer t"),
                (f"ws:\\0x7f.1:{port}\\p\\..\\q", "t", f"127.0.0.1:{port}", "/q", "Bearer t"),
                # An empty token is sent as "Bearer "; the server trims the trailing space.
                (f"ws://127.0.0.1:{port}/", "", f"127.0.0.1:{port}", "/", "Bearer"),
            ]
            for url, token, host, target, authorization in cases:
                c = RelayClient(url, token, 1)
                await c.connect()
                await c.disconnect()
                path, headers = seen.requests[-1]
                assert (dict(headers)["Host"], path, dict(headers)["authorization"]) == (host, target, authorization)

    asyncio.run(main())


def test_a_failed_connect_leaves_the_previous_connection_as_it_was():
    async def main():
        async with ws_server(stay_open, refuse_after=1) as (base, seen):
            c = RelayClient(base, "t", 1)
            await c.connect()
            with pytest.raises(RuntimeError, match="^" + FINAL_PREFIX):
                await c.connect()  # the server refuses this upgrade
            assert c.is_connected and seen.closes == []
            await seen.connections[0].send("abc")
            await wait_until(lambda: c.bytes_relayed == 3)
            await c.disconnect()
            await wait_until(lambda: seen.closes == [(1000, "client disconnect")])

    asyncio.run(main())


def test_an_old_connection_ending_does_not_clear_the_newer_one():
    async def main():
        async with ws_server(stay_open) as (first, seen_first):
            c = RelayClient(first, "t", 1)
            await c.connect()
            await c.connect()
            await wait_until(lambda: len(seen_first.closes) == 1)
            assert seen_first.closes == [(1000, "client disconnect")]  # the first, closed after the second stood
            assert c.is_connected  # the first connection's end did not clear the flag
            await seen_first.connections[1].send(b"12345")
            await wait_until(lambda: c.bytes_relayed >= 5)
            await seen_first.connections[1].close()
            await wait_until(lambda: not c.is_connected)

    asyncio.run(main())


def thread_count():
    return len(os.listdir("/proc/self/task"))


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="threads are counted through /proc")
def test_each_connection_thread_ends_with_its_connection():
    async def main():
        async with ws_server(stay_open) as (base, seen):
            c = RelayClient(base, "t", 1)
            await c.connect()
            await c.disconnect()
            await wait_until(lambda: not c.is_connected)
            before = thread_count()
            for _ in range(12):
                await c.connect()  # each closes the one before
            await c.disconnect()
            for _ in range(3):
                with pytest.raises(RuntimeError):
                    await RelayClient("ws://127.0.0.1:1/", "t", 1).connect()
            await wait_until(lambda: thread_count() <= before)

    asyncio.run(main())


def test_cancelling_connect_stops_the_attempt_and_changes_nothing():
    async def main():
        dropped = asyncio.Event()

        async def handle(reader, writer):
            await reader.read()  # never answers the upgrade; returns when the client goes away
            dropped.set()

        server = await asyncio.start_server(handle, "127.0.0.1", 0)
        port = server.sockets[0].getsockname()[1]
        async with server:
            c = RelayClient(f"ws://127.0.0.1:{port}/", "t", 1)
            future = c.connect()
            await asyncio.sleep(0.3)
            future.cancel()
            await asyncio.wait_for(dropped.wait(), 3)
            await asyncio.sleep(0.1)
            assert (c.is_connected, c.bytes_relayed, get_active_transport(c), c.uptime_seconds) == (
                False, 0, "wss", 0.0)

    asyncio.run(main())


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def test_connects_cancelled_before_they_run_send_nothing():
    async def main():
        async with ws_server(stay_open) as (base, seen):
            c = RelayClient(base, "t", 1)
            await c.connect()  # the runtime's own descriptors exist from here on
            await c.disconnect()
            await wait_until(lambda: seen.closes)
            await asyncio.sleep(0.1)
            before, counted = open_descriptors(), c.bytes_relayed
            futures = [c.connect() for _ in range(200)]
            for future in futures:
                future.cancel()
            await asyncio.sleep(0.5)
            assert len(seen.requests) == 1  # the first connect's only
            assert all(future.cancelled() for future in futures)
            await wait_until(lambda: open_descriptors() <= before, timeout=3.0)
            assert (c.is_connected, c.bytes_relayed, get_active_transport(c)) == (False, counted, "wss")

    asyncio.run(main())


def test_upgrade_that_never_answers_falls_back_after_5_s():
    async def main():
        async def handle(reader, writer):
            # Silent to the WebSocket upgrade; a fallback's TLS hello is turned away at once.
            first = await reader.read(1)
            if first != b"\x16":
                await reader.read()
            writer.close()

        server = await asyncio.start_server(handle, "127.0.0.1", 0)
        port = server.sockets[0].getsockname()[1]
        async with server:
            c = RelayClient(f"ws://127.0.0.1:{port}/", "t", 1)
            loop = asyncio.get_running_loop()
            started = loop.time()
            with pytest.raises(RuntimeError, match="^" + FINAL_PREFIX):
                await c.connect()
            assert 4.5 < loop.time() - started < 9  # the 5 s limit, then the fallbacks

    asyncio.run(main())


def test_connect_from_two_loops_in_two_threads():
    import threading

    async def one():
        async with ws_server(stay_open) as (base, seen):
            c = RelayClient(base, "t", 1)
            await c.connect()
            await seen.connections[0].send("hi")
            await wait_until(lambda: c.bytes_relayed == 2)
            await c.disconnect()
            return c.is_connected

    results = []
    threads = [threading.Thread(target=lambda: results.append(asyncio.run(one()))) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert results == [False] * 4
