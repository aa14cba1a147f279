#!/usr/bin/env python3
"""Mock upstream that streams a chat completion as server-sent events, one event every
INTERVAL_MS milliseconds, so that a relay which buffered would show in the time to first byte."""
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port = int(sys.argv[1])
events = int(sys.argv[2]) if len(sys.argv) > 2 else 20
interval = (float(sys.argv[3]) if len(sys.argv) > 3 else 10.0) / 1000.0


def event(payload):
    data = b"data: " + payload + b"\n\n"
    return b"%x\r\n%s\r\n" % (len(data), data)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # As streaming servers do: otherwise each event waits for the reader's delayed ACK of the previous one.
    disable_nagle_algorithm = True

    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", "0")))
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("transfer-encoding", "chunked")
        self.end_headers()
        self.wfile.flush()
        for i in range(events):
            chunk = {"id": "chatcmpl-1", "object": "chat.completion.chunk", "created": 1718000000,
                     "model": "gpt-4o-mini",
                     "choices": [{"index": 0, "delta": {"content": f" t{i}"}, "finish_reason": None}]}
            self.wfile.write(event(json.dumps(chunk).encode()))
            self.wfile.flush()
            time.sleep(interval)
        usage = {"id": "chatcmpl-1", "object": "chat.completion.chunk", "created": 1718000000,
                 "model": "gpt-4o-mini", "choices": [],
                 "usage": {"prompt_tokens": 12, "completion_tokens": events, "total_tokens": 12 + events}}
        self.wfile.write(event(json.dumps(usage).encode()) + event(b"[DONE]") + b"0\r\n\r\n")
        self.wfile.flush()

    def log_message(self, *args):
        pass


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A relay that gives up on a stream drops its connection; that is not the mock's fault.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


Server(("127.0.0.1", port), Handler).serve_forever()
