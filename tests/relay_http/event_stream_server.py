"""A relay server for the fallback tests: hypercorn over TLS on loopback.

Run as a script: event_stream_server.py PORT CERT KEY ALPN LOG [NOISE_PRIVATE_KEY_HEX], where
ALPN is a comma-separated list of the protocols the server accepts ("h2", "http/1.1"). Every
request is appended to LOG as one JSON line (type, method, raw path, HTTP version, headers in the
order received); a held stream whose client goes away adds {"type": "gone", "raw_path": ...}.

WebSocket upgrades are refused, except the first one when a Noise key is given: that one is
accepted and answers the client's Noise NK handshake, then stays open until the client goes.

What a stream sends depends on its relay id (the path segment after /relay/, without trailing
"~" padding):
- "f-N": N events "data: XX" (XX = i mod 256 in hex), then the stream ends;
- "h-N": the same N events, then the stream stays open until the client goes;
- "o-N": refused with 503 over HTTP/2; over HTTP/1.1 like "h-N";
- "s-C": answers status C with no body;
- "r-HOST-ID": 302 to https://HOST:PORT/relay/ID/stream;
- "loop": 307 to its own path, given relative to the request.
"""
import asyncio
import json
import sys

from hypercorn.asyncio import serve
from hypercorn.config import Config

NOISE_NAME = b"Noise_NK_25519_AESGCM_SHA256"


def make_app(port, log_path, noise_key):
    websockets_seen = 0

    def log(entry):
        with open(log_path, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry) + "\n")

    async def respond(send, status, headers=()):
        await send({"type": "http.response.start", "status": status, "headers": list(headers)})
        await send({"type": "http.response.body", "body": b""})

    async def noise_websocket(receive, send):
        from noise.connection import Keypair, NoiseConnection

        assert (await receive())["type"] == "websocket.connect"
        await send({"type": "websocket.accept"})
        first = await receive()
        proto = NoiseConnection.from_name(NOISE_NAME)
        proto.set_as_responder()
        proto.set_keypair_from_private_bytes(Keypair.STATIC, noise_key)
        proto.start_handshake()
        proto.read_message(first["bytes"])
        await send({"type": "websocket.send", "bytes": proto.write_message(b"")})
        while (await receive())["type"] != "websocket.disconnect":
            pass

    async def app(scope, receive, send):
        nonlocal websockets_seen
        if scope["type"] == "lifespan":
            while True:
                message = await receive()
                if message["type"] == "lifespan.startup":
                    await send({"type": "lifespan.startup.complete"})
                elif message["type"] == "lifespan.shutdown":
                    await send({"type": "lifespan.shutdown.complete"})
                    return
        log({
            "type": scope["type"],
            "method": scope.get("method", "GET"),
            "raw_path": scope["raw_path"].decode("latin-1"),
            "http_version": scope["http_version"],
            "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in scope["headers"]],
        })
        if scope["type"] == "websocket":
            websockets_seen += 1
            if noise_key and websockets_seen == 1:
                await noise_websocket(receive, send)
            else:
                await send({"type": "websocket.close", "code": 1008})
            return
        parts = scope["path"].split("/")
        relay_id = parts[2] if len(parts) == 4 and parts[1] == "relay" and parts[3] == "stream" else ""
        kind, _, arg = relay_id.rstrip("~").partition("-")
        if kind == "s":
            return await respond(send, int(arg))
        if kind == "r":
            host, _, target = arg.partition("-")
            return await respond(send, 302, [(b"location", f"https://{host}:{port}/relay/{target}/stream".encode())])
        if kind == "loop":
            return await respond(send, 307, [(b"location", scope["raw_path"])])
        if kind == "o":
            if scope["http_version"] == "2":
                return await respond(send, 503)
            kind = "h"
        if kind not in ("f", "h"):
            return await respond(send, 404)
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-type", b"text/event-stream")]})
        for i in range(int(arg)):
            await send({"type": "http.response.body", "body": b"data: %02x\n\n" % (i % 256), "more_body": True})
        if kind == "h":
            while (await receive())["type"] != "http.disconnect":
                pass
            log({"type": "gone", "raw_path": scope["raw_path"].decode("latin-1")})
            return
        await send({"type": "http.response.body", "body": b""})

    return app


def main():
    port, cert, key, alpn, log_path = sys.argv[1:6]
    noise_key = bytes.fromhex(sys.argv[6]) if len(sys.argv) > 6 else None
    config = Config()
    config.bind = [f"127.0.0.1:{port}"]
    config.certfile = cert
    config.keyfile = key
    config.alpn_protocols = alpn.split(",")
    config.accesslog = None
    config.errorlog = "-"
    asyncio.run(serve(make_app(int(port), log_path, noise_key), config))


if __name__ == "__main__":
    main()
