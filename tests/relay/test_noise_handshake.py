"""The Noise NK handshake after the WebSocket upgrade, against noiseprotocol as the responder."""
import asyncio
import os

import pytest
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from _relay_core import RelayClient, generate_relay_keypair, get_active_transport

from relay_peers import noise_responder, stay_open, wait_until, ws_server


def server_keys():
    private = X25519PrivateKey.generate()
    public = private.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    from cryptography.hazmat.primitives.serialization import NoEncryption, PrivateFormat
    return private.private_bytes(Encoding.Raw, PrivateFormat.Raw, NoEncryption()), public


def test_handshake_with_an_independent_responder(trust_ca, tls_server_context):
    private, public = server_keys()
    for tls, key_text in [(None, public.hex()), (tls_server_context, public.hex().upper())]:
        async def main():
            async with ws_server(noise_responder(private), tls) as (base, seen):
                c = RelayClient(base, "t", 1, server_pubkey=key_text)
                assert await c.connect() is None
                assert (c.is_connected, c.is_noise_encrypted, c.active_transport) == (True, True, "wss")
                first = seen.messages[0]
                assert isinstance(first, bytes) and len(first) == 48
                # Later messages are counted as they arrive; nothing is decrypted.
                await seen.connections[0].send(b"0123456789")
                await wait_until(lambda: c.bytes_relayed == 10)
                await c.disconnect()
                assert (c.is_connected, c.is_noise_encrypted, c.active_transport) == (False, True, "")
                assert c.bytes_relayed == 10 + len("client disconnect")

        asyncio.run(main())


def test_generated_keypair_is_accepted_by_the_independent_responder():
    private_hex, public_hex = generate_relay_keypair()

    async def main():
        async with ws_server(noise_responder(bytes.fromhex(private_hex))) as (base, seen):
            c = RelayClient(base, "t", 1, server_pubkey=public_hex)
            await c.connect()
            assert c.is_noise_encrypted
            await c.disconnect()

    asyncio.run(main())


def answer_with(send):
    async def script(ws, seen):
        seen.messages.append(await ws.recv())
        await send(ws)
    return script


def fixed(data):
    async def send(ws):
        await ws.send(data)
    return send


async def abort_tcp(ws):
    ws.transport.abort()


async def ping(ws):
    await ws.ping(b"p" * 20)


async def close_frame(ws):
    await ws.close(1000, "bye")


def failure_of(script, key_hex, timeout=20):
    async def main():
        async with ws_server(script) as (base, seen):
            c = RelayClient(base, "t", 1, server_pubkey=key_hex)
            loop = asyncio.get_running_loop()
            started = loop.time()
            with pytest.raises(RuntimeError) as info:
                await asyncio.wait_for(c.connect(), timeout)
            seen.elapsed = loop.time() - started
            # No fallback, nothing recorded.
            assert (c.is_connected, c.is_noise_encrypted, get_active_transport(c), c.bytes_relayed) == (
                False, False, "wss", 0)
            assert len(seen.requests) == 1
            return info.value.args[0], seen

    return asyncio.run(main())


_, PUBLIC = server_keys()


@pytest.mark.parametrize("send, expected", [
    (fixed(os.urandom(48)), "Noise read_message: decryption failed: the tag does not verify"),
    (fixed(os.urandom(47)), "Noise read_message: message too short"),
    (fixed(b""), "Noise read_message: message too short"),
    (fixed(os.urandom(65536)), "Noise read_message: message longer than 65535 bytes"),
    (fixed(os.urandom(48 + 257)), "Noise read_message: payload does not fit its buffer"),
    (fixed("x" * 60), "Noise read_message: decryption failed: the tag does not verify"),  # a Text answer
    (ping, "Noise read_message: message too short"),
    (close_frame, "Noise read_message: message too short"),  # its reason "bye" is the answer
], ids=["wrong-key", "short", "empty", "too-long", "payload-too-long", "text", "ping", "close"])
def test_answers_that_are_refused(send, expected):
    message, seen = failure_of(answer_with(send), PUBLIC.hex())
    assert message == expected
    assert len(seen.messages[0]) == 48


def test_server_that_drops_the_connection():
    message, _ = failure_of(answer_with(abort_tcp), PUBLIC.hex())
    assert message == "Noise handshake: server closed" or message.startswith("Noise recv: ")


def test_server_that_never_answers_is_given_10_s():
    async def silent(ws, seen):
        seen.messages.append(await ws.recv())
        await ws.wait_closed()  # the client drops the connection when it gives up

    message, seen = failure_of(silent, PUBLIC.hex(), timeout=25)
    assert message == "Noise recv: timed out after 10 s"
    assert 9.5 < seen.elapsed < 20


@pytest.mark.parametrize("key, expected", [
    ("a" * 63, "Invalid server_pubkey: odd hex length: 63"),
    ("0" * 10 + "g" + "0" * 53, "Invalid server_pubkey: invalid hex at 10"),
    ("0" * 11 + "g" + "0" * 52, "Invalid server_pubkey: invalid hex at 10"),
    ("00é" + "0" * 60, "Invalid server_pubkey: invalid hex at 2"),
    ("", "Noise init: the server public key must be 32 bytes, got 0"),
    ("ab" * 31, "Noise init: the server public key must be 32 bytes, got 31"),
    ("ab" * 33, "Noise init: the server public key must be 32 bytes, got 33"),
    ("00" * 32, "Noise write_message: Diffie-Hellman failed"),  # a point of low order
])
def test_key_texts_that_are_refused(key, expected):
    message, seen = failure_of(stay_open, key)
    assert message == expected
    assert seen.messages == []  # nothing was sent


def test_failed_handshake_keeps_an_earlier_connection():
    private, public = server_keys()

    async def flaky(ws, seen):
        if len(seen.requests) == 1:
            await noise_responder(private)(ws, seen)
        else:
            seen.messages.append(await ws.recv())
            await ws.send(b"no")

    async def run():
        async with ws_server(flaky) as (base, seen):
            c = RelayClient(base, "t", 1, server_pubkey=public.hex())
            await c.connect()
            with pytest.raises(RuntimeError, match="^Noise read_message: message too short$"):
                await c.connect()
            assert c.is_connected and c.is_noise_encrypted
            await seen.connections[0].send("abc")
            await wait_until(lambda: c.bytes_relayed == 3)
            await c.disconnect()

    asyncio.run(run())
