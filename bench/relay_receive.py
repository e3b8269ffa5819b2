"""Relay receive-rate benchmark (run by hand, not a test).

A sender in a child process serves ws:// on loopback: after the upgrade it pushes unmasked
Binary frames of one size, without pause, until the receiver goes away. Three receivers take
the same stream in alternating rounds (the order rotates every round, so drift in the machine's
load falls on all of them alike):

- relay: `RelayClient.connect`, then `bytes_relayed` sampled while the native receive loop runs;
- websockets: the pure-Python `websockets` client, `recv` in a loop, counting message lengths;
- raw socket: `recv_into` a 1 MiB buffer with no WebSocket parsing, the ceiling of the stream.

Each round connects afresh, skips a warm-up, then measures for --seconds. Medians over the rounds
and the paired ratio relay / websockets per round are printed with the load average, since other
work on the machine moves these figures.

Usage: PYTHONPATH=build/python python3 bench/relay_receive.py [--rounds 8] [--seconds 3]
       [--frame-bytes 65536] [--warmup 0.3]
"""
import argparse
import asyncio
import base64
import multiprocessing
import os
import socket
import statistics
import struct
import threading
import time

import websockets
from websockets.utils import accept_key

from _relay_core import RelayClient

def binary_frame(payload_size):
    """One unmasked Binary frame from a server, with its header."""
    if payload_size < 126:
        header = bytes([0x82, payload_size])
    elif payload_size < 1 << 16:
        header = bytes([0x82, 126]) + struct.pack("!H", payload_size)
    else:
        header = bytes([0x82, 127]) + struct.pack("!Q", payload_size)
    return header + bytes(payload_size)


def serve_one(conn, block):
    with conn:
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = conn.recv(4096)
            if not chunk:
                return
            request += chunk
        key = [line.split(b":", 1)[1].strip() for line in request.split(b"\r\n")
               if line.lower().startswith(b"sec-websocket-key:")][0]
        accept = accept_key(key.decode()).encode()
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        view = memoryview(block)
        try:
            while True:
                conn.sendall(view)
        except OSError:
            return  # the receiver has gone


def sender(frame_bytes, port_pipe):
    frame = binary_frame(frame_bytes)
    block = frame * max(1, (4 << 20) // len(frame))  # about 4 MiB of whole frames per send
    listener = socket.create_server(("127.0.0.1", 0))
    port_pipe.send(listener.getsockname()[1])
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve_one, args=(conn, block), daemon=True).start()


class MeasuredWindow:
    """Counts bytes as a receiver takes them: skips `warmup` seconds, then measures `seconds`."""

    def __init__(self, warmup, seconds):
        self.warmup, self.seconds = warmup, seconds
        self.received = 0
        self.begin = time.perf_counter()
        self.start = None  # (time, bytes) when the measurement began

    def add(self, n):
        """Adds `n` received bytes; once the window is over, the rate in bytes per second."""
        self.received += n
        now = time.perf_counter()
        if self.start is None:
            if now - self.begin >= self.warmup:
                self.start = (now, self.received)
        elif now - self.start[0] >= self.seconds:
            return (self.received - self.start[1]) / (now - self.start[0])
        return None


async def relay_rate(url, warmup, seconds):
    client = RelayClient(url, "bench-token", 1)
    await client.connect()
    await asyncio.sleep(warmup)
    start_bytes, start = client.bytes_relayed, time.perf_counter()
    await asyncio.sleep(seconds)
    end_bytes, end = client.bytes_relayed, time.perf_counter()
    connected = client.is_connected
    await client.disconnect()
    if not connected:
        raise RuntimeError("the relay connection ended during the measurement")
    return (end_bytes - start_bytes) / (end - start)


async def websockets_rate(url, warmup, seconds):
    async with websockets.connect(url, compression=None, ping_interval=None, close_timeout=0.2,
                                  max_size=None) as ws:
        window = MeasuredWindow(warmup, seconds)
        while True:
            rate = window.add(len(await ws.recv()))
            if rate is not None:
                return rate


def raw_socket_rate(port, warmup, seconds):
    """Bytes of the stream (frame headers included) read straight from the socket."""
    with socket.create_connection(("127.0.0.1", port)) as sock:
        key = base64.b64encode(os.urandom(16))
        sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n\r\n")
        buffer = bytearray(1 << 20)
        window = MeasuredWindow(warmup, seconds)
        while True:
            n = sock.recv_into(buffer)
            if n == 0:
                raise RuntimeError("the sender closed the stream")
            rate = window.add(n)
            if rate is not None:
                return rate


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--warmup", type=float, default=0.3)
    parser.add_argument("--frame-bytes", type=int, default=65536)
    args = parser.parse_args()

    receive_end, send_end = multiprocessing.Pipe(duplex=False)
    server = multiprocessing.Process(target=sender, args=(args.frame_bytes, send_end), daemon=True)
    server.start()
    port = receive_end.recv()
    url = f"ws://127.0.0.1:{port}/"

    receivers = {
        "relay": lambda: asyncio.run(relay_rate(url, args.warmup, args.seconds)),
        "websockets": lambda: asyncio.run(websockets_rate(url, args.warmup, args.seconds)),
        "raw socket": lambda: raw_socket_rate(port, args.warmup, args.seconds),
    }
    names = list(receivers)
    rates = {name: [] for name in names}
    print(f"{args.frame_bytes}-byte Binary frames over ws:// on loopback, {args.rounds} rounds of "
          f"{args.seconds:g} s per receiver; load average at start {os.getloadavg()}, {os.cpu_count()} CPUs")
    for round_index in range(args.rounds):
        shift = round_index % len(names)
        order = names[shift:] + names[:shift]
        for name in order:
            rates[name].append(receivers[name]())
        figures = "  ".join(f"{name} {rates[name][-1] / 1e6:7.0f} MB/s" for name in names)
        print(f"round {round_index + 1}: {figures}  (load {os.getloadavg()[0]:.2f})", flush=True)

    print("medians:", "  ".join(f"{name} {statistics.median(rates[name]) / 1e6:.0f} MB/s" for name in names))
    ratios = [r / w for r, w in zip(rates["relay"], rates["websockets"])]
    print(f"relay / websockets per round: median {statistics.median(ratios):.2f}, "
          f"from {min(ratios):.2f} to {max(ratios):.2f}")
    print(f"load average at end {os.getloadavg()}")
    server.kill()


if __name__ == "__main__":
    main()
