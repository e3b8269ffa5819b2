"""A relay event-stream server for the fallback tests: hypercorn over TLS on loopback.

Run as a script: event_stream_server.py PORT CERT KEY ALPN LOG, where ALPN is "h2" or "http/1.1"
(the only protocol the server accepts). Every request is appended to LOG as one JSON line:
method, raw path, HTTP version and the headers in the order received.

What a stream sends depends on its relay id (the path segment after /relay/, without trailing "~"
padding):
- "f-N": N events "data: XX" (XX = i mod 256 in hex), then the stream ends;
- "h-N": the same N events, then the stream stays open until the client goes;
- "s-C": answers status C with no body;
- "r-HOST-ID": 302 to https://HOST:PORT/relay/ID/stream;
- "loop": 307 to its own path, given relative to the request.
"""
import asyncio
import json
import sys

from hypercorn.asyncio import serve
from hypercorn.config import Config


def make_app(port, log_path):
    async def app(scope, receive, send):
        if scope["type"] == "lifespan":
            while True:
                message = await receive()
                if message["type"] == "lifespan.startup":
                    await send({"type": "lifespan.startup.complete"})
                elif message["type"] == "lifespan.shutdown":
                    await send({"type": "lifespan.shutdown.complete"})
                    return
        with open(log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps({
                "method": scope["method"],
                "raw_path": scope["raw_path"].decode("latin-1"),
                "http_version": scope["http_version"],
                "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in scope["headers"]],
            }) + "\n")
        parts = scope["path"].split("/")
        relay_id = parts[2] if len(parts) == 4 and parts[1] == "relay" and parts[3] == "stream" else ""
        kind, _, arg = relay_id.rstrip("~").partition("-")
        if kind == "s":
            await send({"type": "http.response.start", "status": int(arg), "headers": []})
            await send({"type": "http.response.body", "body": b""})
            return
        if kind == "r":
            host, _, target = arg.partition("-")
            location = f"https://{host}:{port}/relay/{target}/stream"
            await send({"type": "http.response.start", "status": 302,
                        "headers": [(b"location", location.encode())]})
            await send({"type": "http.response.body", "body": b""})
            return
        if kind == "loop":
            await send({"type": "http.response.start", "status": 307,
                        "headers": [(b"location", scope["raw_path"])]})
            await send({"type": "http.response.body", "body": b""})
            return
        if kind not in ("f", "h"):
            await send({"type": "http.response.start", "status": 404, "headers": []})
            await send({"type": "http.response.body", "body": b""})
            return
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-type", b"text/event-stream")]})
        for i in range(int(arg)):
            await send({"type": "http.response.body", "body": b"data: %02x\n\n" % (i % 256),
                        "more_body": True})
        if kind == "h":
            while (await receive())["type"] != "http.disconnect":
                pass
            return
        await send({"type": "http.response.body", "body": b""})

    return app


def main():
    port, cert, key, alpn, log_path = sys.argv[1:6]
    config = Config()
    config.bind = [f"127.0.0.1:{port}"]
    config.certfile = cert
    config.keyfile = key
    config.alpn_protocols = [alpn]
    config.accesslog = None
    config.errorlog = "-"
    asyncio.run(serve(make_app(int(port), log_path), config))


if __name__ == "__main__":
    main()
