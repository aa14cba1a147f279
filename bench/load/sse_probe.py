#!/usr/bin/env python3
"""Streaming load client (asyncio, stdlib) for the mock in sse_pacer.py.

Opens STREAMS streamed chat completions against URL, each on a connection of its own, at most
CONCURRENCY at a time, new streams started at RAMP per second, and reads every one to its end.
For each content event it notes the arrival time, and from the timing fields the mock put in
the event it works out:
  ttft      request written -> first content event arrived
  gap       between two consecutive content events of a stream
  late      arrival - when the mock's schedule had the event due (the mock's own lateness included)
  transit   arrival - when the mock actually wrote it (what relay and reader added)
Prints one JSON object: counts, peak of streams open at once, and p50 / p99 / max in ms of each.

usage: sse_probe.py URL [--streams N] [--concurrency C] [--ramp R] [--warmup W]"""
import argparse
import asyncio
import json
import re
import sys
import time
from urllib.parse import urlsplit

EVENT = re.compile(rb" i=(\d+) sched=([0-9.]+) sent=([0-9.]+)")
BODY = (b'{"model":"gpt-4o-mini","stream":true,"stream_options":{"include_usage":true},'
        b'"messages":[{"role":"system","content":"You are a careful senior engineer."},'
        b'{"role":"user","content":"Summarise the trade-offs of a write-ahead log."}]}')


class Stats:
    def __init__(self):
        self.ttft, self.gap, self.late, self.transit = [], [], [], []
        self.ok = self.failed = self.open = self.peak_open = 0
        self.errors = {}


async def read_body(reader):
    """Yields the pieces of a response body as they arrive, chunked or read to the end."""
    head = await reader.readuntil(b"\r\n\r\n")
    status = head.split(b" ", 2)[1]
    if status != b"200":
        rest = await asyncio.wait_for(reader.read(300), 5)
        raise RuntimeError(f"status {status.decode()}: {(head + rest)[-300:]!r}")
    yield None  # the head arrived
    if b"chunked" in head.lower():
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            if size == 0:
                await reader.readuntil(b"\r\n")
                return
            data = await reader.readexactly(size + 2)
            yield data[:-2]
    else:
        while data := await reader.read(65536):
            yield data


async def one_stream(url, body, stats, record, timeout):
    reader, writer = await asyncio.open_connection(url.hostname, url.port, limit=1 << 20)
    try:
        request = (b"POST %s HTTP/1.1\r\nhost: %s:%d\r\ncontent-type: application/json\r\n"
                   b"accept: text/event-stream\r\ncontent-length: %d\r\n\r\n"
                   % (url.path.encode(), url.hostname.encode(), url.port, len(body))) + body
        started = time.monotonic()
        writer.write(request)
        buf, previous, done, counted = b"", None, False, False
        ttft, gaps, late, transit = None, [], [], []
        pieces = read_body(reader).__aiter__()
        while True:
            try:
                piece = await asyncio.wait_for(pieces.__anext__(), timeout)
            except StopAsyncIteration:
                break
            if piece is None:
                stats.open += 1
                counted = True
                stats.peak_open = max(stats.peak_open, stats.open)
                continue
            now = time.monotonic()
            buf += piece
            while (end := buf.find(b"\n\n")) >= 0:
                event, buf = buf[:end], buf[end + 2:]
                if event.startswith(b"data: [DONE]"):
                    done = True
                elif m := EVENT.search(event):
                    if ttft is None:
                        ttft = now - started
                    else:
                        gaps.append(now - previous)
                    previous = now
                    late.append(now - float(m.group(2)))
                    transit.append(now - float(m.group(3)))
        if not done or ttft is None:
            raise RuntimeError("stream ended without [DONE]")
        if record:
            stats.ttft.append(ttft)
            stats.gap += gaps
            stats.late += late
            stats.transit += transit
            stats.ok += 1
    finally:
        if counted:
            stats.open -= 1
        writer.close()


def summary(values):
    if not values:
        return None
    values = sorted(values)
    pick = lambda q: values[min(len(values) - 1, int(q * len(values)))] * 1000
    return {"p50": round(pick(0.50), 3), "p99": round(pick(0.99), 3), "max": round(values[-1] * 1000, 3),
            "n": len(values)}


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("url")
    ap.add_argument("--streams", type=int, default=30)
    ap.add_argument("--concurrency", type=int, default=1)
    ap.add_argument("--ramp", type=float, default=0, help="new streams per second, 0 = no limit")
    ap.add_argument("--warmup", type=int, default=1, help="streams read first and not counted")
    ap.add_argument("--timeout", type=float, default=30, help="longest wait for the next piece, s")
    args = ap.parse_args()
    url = urlsplit(args.url)
    stats = Stats()

    for _ in range(args.warmup):
        await one_stream(url, BODY, stats, False, args.timeout)

    slots = asyncio.Semaphore(args.concurrency)

    async def run():
        try:
            await one_stream(url, BODY, stats, True, args.timeout)
        except Exception as e:  # noqa: BLE001 - every failure is counted and its kind reported
            stats.failed += 1
            key = f"{type(e).__name__}: {e}"[:160]
            stats.errors[key] = stats.errors.get(key, 0) + 1
        finally:
            slots.release()

    tasks = []
    t0 = time.monotonic()
    for k in range(args.streams):
        await slots.acquire()
        if args.ramp > 0:
            delay = t0 + k / args.ramp - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
        tasks.append(asyncio.create_task(run()))
    await asyncio.gather(*tasks)
    print(json.dumps({
        "streams": args.streams, "ok": stats.ok, "failed": stats.failed, "peak_open": stats.peak_open,
        "seconds": round(time.monotonic() - t0, 2),
        "ttft": summary(stats.ttft), "gap": summary(stats.gap), "late": summary(stats.late),
        "transit": summary(stats.transit),
        "errors": dict(sorted(stats.errors.items(), key=lambda kv: -kv[1])[:5])}))


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(130)
