"""The relay module and the RelayClient object without a connection."""
import asyncio
import inspect
import subprocess
import sys
import textwrap

import pytest
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

import _kestrune
import _relay_core
from _relay_core import RelayClient, generate_relay_keypair, get_active_transport

NAMES = ["RelayClient", "RELAY_VERSION", "NATIVE_RELAY_AVAILABLE", "generate_relay_keypair", "get_active_transport"]


def test_module_contents_in_order_in_both_places():
    assert _relay_core.__all__ == NAMES
    assert _kestrune.relay.__all__ == NAMES
    assert _relay_core.__doc__ == "Python module definition."
    assert _relay_core.RELAY_VERSION == "0.1.0"
    assert _relay_core.NATIVE_RELAY_AVAILABLE is True
    assert _kestrune.relay.RelayClient is RelayClient


def test_docstrings_and_signatures():
    assert RelayClient.__module__ == "builtins"
    assert str(inspect.signature(RelayClient)) == (
        "(relay_url, device_token, local_port, server_pubkey=None, reconnect_jitter_max_secs=30)")
    assert RelayClient.__doc__.startswith("Relay client that connects to the Kestrune relay server via WebSocket.")
    assert RelayClient.__doc__.endswith("restarts (see `ReconnectConfig`).")
    assert RelayClient.connect.__doc__.startswith("Connect to the relay server.\n\nTransport negotiation order:\n1. WSS")
    assert "3. Waits up to 500 ms for the server's echoed CLOSE frame." in RelayClient.disconnect.__doc__
    assert RelayClient.is_connected.__doc__ == "Whether the client is currently connected."
    assert RelayClient.streams_active.__doc__ == "Number of active yamux streams (M3+, returns 0 for M1)."
    assert str(inspect.signature(get_active_transport)) == "(client)"
    assert get_active_transport.__doc__.endswith('or `""` (not connected).')
    assert generate_relay_keypair.__doc__.startswith("Generate a Curve25519 keypair for the relay server.")
    items = [name for name in vars(RelayClient) if not name.startswith("__")]
    assert items == ["connect", "active_transport", "disconnect", "is_connected", "relay_url", "local_port",
                     "bytes_relayed", "streams_active", "uptime_seconds", "is_noise_encrypted",
                     "needs_reconnect"]


def test_new_client_state():
    c = RelayClient("wss://relay.example/tunnel", "token", 8080)
    assert (c.is_connected, c.active_transport, c.uptime_seconds) == (False, "", 0.0)
    assert (c.bytes_relayed, c.streams_active, c.is_noise_encrypted, c.needs_reconnect) == (0, 0, False, False)
    assert (c.relay_url, c.local_port) == ("wss://relay.example/tunnel", 8080)
    assert get_active_transport(c) == "wss"
    assert get_active_transport(client=c) == "wss"


@pytest.mark.parametrize("name", ["active_transport", "is_connected", "relay_url", "local_port", "bytes_relayed",
                                  "streams_active", "uptime_seconds", "is_noise_encrypted", "needs_reconnect"])
def test_properties_are_read_only(name):
    c = RelayClient("ws://h", "t", 1)
    with pytest.raises(AttributeError):
        setattr(c, name, getattr(c, name))


@pytest.mark.parametrize("kwargs", [
    {"local_port": 0}, {"local_port": 65535}, {"server_pubkey": None}, {"server_pubkey": "not hex"},
    {"reconnect_jitter_max_secs": 0}, {"reconnect_jitter_max_secs": 2**64 - 1}, {"local_port": True},
])
def test_constructor_accepts(kwargs):
    args = {"relay_url": "ws://h", "device_token": "", "local_port": 1, **kwargs}
    c = RelayClient(**args)
    assert c.local_port == int(args["local_port"])


@pytest.mark.parametrize("args, kwargs, error, text", [
    (("ws://h", "t", 65536), {}, OverflowError, "out of range integral type conversion attempted"),
    (("ws://h", "t", -1), {}, OverflowError, "out of range integral type conversion attempted"),
    (("ws://h", "t", 2**70), {}, OverflowError, "out of range integral type conversion attempted"),
    (("ws://h", "t", 3.0), {}, TypeError, "argument 'local_port'"),
    (("ws://h", "t", 1), {"reconnect_jitter_max_secs": -1}, OverflowError, "out of range"),
    (("ws://h", "t", 1), {"reconnect_jitter_max_secs": 2**64}, OverflowError, "out of range"),
    (("ws://h", "t", 1), {"reconnect_jitter_max_secs": "30"}, TypeError, "argument 'reconnect_jitter_max_secs'"),
    ((b"ws://h", "t", 1), {}, TypeError, "argument 'relay_url'"),
    (("ws://h", None, 1), {}, TypeError, "argument 'device_token'"),
    (("ws://h", "t", 1), {"server_pubkey": b"ab"}, TypeError, "argument 'server_pubkey'"),
    (("ws://h", "t"), {}, TypeError, "local_port"),
    (("ws://h", "t", 1), {"port": 2}, TypeError, "unexpected keyword argument 'port'"),
    (("ws://h", "t", 1, None, 30, 5), {}, TypeError, "positional"),
    # The first failing argument in parameter order is the one reported.
    ((1, 2, "x"), {}, TypeError, "argument 'relay_url'"),
])
def test_constructor_refuses(args, kwargs, error, text):
    with pytest.raises(error, match=text.replace("(", r"\(")):
        RelayClient(*args, **kwargs)


def test_get_active_transport_refuses_other_objects():
    with pytest.raises(TypeError, match="argument 'client'"):
        get_active_transport("wss://relay")
    with pytest.raises(TypeError):
        get_active_transport()
    with pytest.raises(TypeError):
        get_active_transport(RelayClient("ws://h", "t", 1), other=1)


def test_generated_keypairs_are_x25519_pairs():
    pairs = [generate_relay_keypair() for _ in range(2)]
    assert pairs[0] != pairs[1]
    for private_hex, public_hex in pairs:
        for text in (private_hex, public_hex):
            assert len(text) == 64 and set(text) <= set("0123456789abcdef")
        private = X25519PrivateKey.from_private_bytes(bytes.fromhex(private_hex))
        assert private.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex() == public_hex
    with pytest.raises(TypeError):
        generate_relay_keypair(1)


def test_connect_and_disconnect_need_a_running_loop():
    c = RelayClient("ws://127.0.0.1:1", "t", 1)
    for method in (c.connect, c.disconnect):
        with pytest.raises(RuntimeError, match="no running event loop"):
            method()
    with pytest.raises(TypeError):
        asyncio.run(_call(c.connect, 1))


async def _call(fn, *args):
    return fn(*args)


def test_disconnect_without_connection_changes_nothing():
    async def main():
        c = RelayClient("ws://h", "t", 1)
        assert await c.disconnect() is None
        assert await c.disconnect() is None
        return c

    c = asyncio.run(main())
    assert (c.is_connected, c.active_transport, c.bytes_relayed, c.is_noise_encrypted) == (False, "", 0, False)
    assert get_active_transport(c) == "wss"


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          check=False, timeout=60)


def test_runtime_threads_start_on_first_use_only():
    result = run_python("""
        import asyncio, os
        def threads():
            return len(os.listdir("/proc/self/task"))
        import _relay_core, _kestrune
        c = _relay_core.RelayClient("ws://127.0.0.1:1/", "t", 1)
        after_import = threads()
        _ = c.is_connected, c.bytes_relayed, _relay_core.get_active_transport(c)
        after_properties = threads()
        async def main():
            try:
                await c.connect()
            except RuntimeError:
                pass
        asyncio.run(main())
        print(after_import, after_properties, threads())
    """)
    assert result.returncode == 0, result.stderr
    after_import, after_properties, after_connect = map(int, result.stdout.split())
    assert after_import == 1 and after_properties == 1
    assert after_connect > 1


def test_a_future_whose_loop_closed_is_dropped_quietly():
    # The loop is gone before the (failing) connect finishes: nothing may crash or be reported.
    result = run_python("""
        import asyncio, time
        import _relay_core
        clients = [_relay_core.RelayClient("ws://127.0.0.1:1/", "t", 1) for _ in range(20)]
        async def start_only():
            return [c.connect() for c in clients] + [c.disconnect() for c in clients]
        futures = asyncio.run(start_only())
        time.sleep(1.0)
        print("alive", sum(f.done() for f in futures))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("alive")
    assert result.stderr == ""
