#!/usr/bin/env python3
"""Mock upstream (asyncio, stdlib) that streams a chat completion as server-sent events on a
fixed schedule: CHUNKS content events INTERVAL_MS apart, the first right after the response head,
then a usage event and [DONE]. Every content event carries, next to its index, the time it was
due ("sched") and the time it was written ("sent"), both on the machine's monotonic clock, so a
reader on the same machine can tell how late it arrived and whose lateness that was.

usage: sse_pacer.py PORT [CHUNKS=64] [INTERVAL_MS=20]
Serves any number of requests per connection (relays pool their upstream connections)."""
import asyncio
import json
import sys
import time

port = int(sys.argv[1])
chunks = int(sys.argv[2]) if len(sys.argv) > 2 else 64
interval = (float(sys.argv[3]) if len(sys.argv) > 3 else 20.0) / 1000.0

HEAD = (b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
        b"transfer-encoding: chunked\r\n\r\n")


def chunk(data: bytes) -> bytes:
    return b"%x\r\n%s\r\n" % (len(data), data)


def content_event(i: int, sched: float) -> bytes:
    # The timing fields ride inside the content text, which every relay passes through untouched.
    sent = time.monotonic()
    body = ('{"id":"chatcmpl-1","object":"chat.completion.chunk","created":1718000000,'
            '"model":"gpt-4o-mini","choices":[{"index":0,"delta":{"content":" tok i=%d sched=%.6f sent=%.6f"},'
            '"finish_reason":null}]}' % (i, sched, sent))
    return chunk(b"data: " + body.encode() + b"\n\n")


USAGE = chunk(b"data: " + json.dumps({
    "id": "chatcmpl-1", "object": "chat.completion.chunk", "created": 1718000000, "model": "gpt-4o-mini",
    "choices": [], "usage": {"prompt_tokens": 12, "completion_tokens": chunks, "total_tokens": 12 + chunks}},
    separators=(",", ":")).encode() + b"\n\n") + chunk(b"data: [DONE]\n\n") + b"0\r\n\r\n"


async def serve(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            if length:
                await reader.readexactly(length)
            t0 = time.monotonic()
            writer.write(HEAD)
            for i in range(chunks):
                due = t0 + i * interval
                delay = due - time.monotonic()
                if delay > 0:
                    await asyncio.sleep(delay)
                writer.write(content_event(i, due))
                await writer.drain()
            writer.write(USAGE)
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
        pass  # the peer closed its connection, between requests or in the middle of one
    finally:
        writer.close()


async def main() -> None:
    server = await asyncio.start_server(serve, "127.0.0.1", port, backlog=4096, limit=1 << 20)
    async with server:
        await server.serve_forever()


asyncio.run(main())
