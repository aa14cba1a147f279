#!/usr/bin/env python3
"""Streams the same chat completion N times from URL and prints the median time to the first
event line and to the end of the stream, in milliseconds: "<first_event_ms> <total_ms>".
With "keepalive" as third argument all streams go over one connection, as a pooling client
library sends them; otherwise each stream opens its own connection."""
import http.client
import statistics
import sys
import time
from urllib.parse import urlsplit

url = urlsplit(sys.argv[1])
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
keepalive = len(sys.argv) > 3 and sys.argv[3] == "keepalive"
body = (b'{"model":"gpt-4o-mini","stream":true,"stream_options":{"include_usage":true},'
        b'"messages":[{"role":"user","content":"Summarise the trade-offs of a write-ahead log."}]}')

conn = None
first, total = [], []
for run in range(runs + 1):  # the first run warms up connections and is not counted
    if conn is None or not keepalive:
        if conn is not None:
            conn.close()
        conn = http.client.HTTPConnection(url.hostname, url.port, timeout=10)
    start = time.perf_counter()
    first_at = None
    done = False
    lines = 0
    head = False
    try:
        conn.request("POST", url.path, body=body, headers={"content-type": "application/json"})
        resp = conn.getresponse()
        head = True
        if resp.status != 200:
            sys.exit(f"status {resp.status} from {sys.argv[1]}: {resp.read()[:200]!r}")
        while True:
            line = resp.readline()
            if not line:
                break
            lines += 1
            if line.startswith(b"data:") and first_at is None:
                first_at = time.perf_counter()
            if line.startswith(b"data: [DONE]"):
                done = True
    except TimeoutError:
        state = f"after the response head and {lines} lines" if head else "before the response head"
        sys.exit(f"stream {run} from {sys.argv[1]} stalled for 10 s {state}")
    end = time.perf_counter()
    if first_at is None or not done:
        sys.exit(f"incomplete stream from {sys.argv[1]}")
    first.append((first_at - start) * 1000)
    total.append((end - start) * 1000)

print(f"{statistics.median(first[1:]):.3f} {statistics.median(total[1:]):.3f}")
