"""Clients that stall: ones that stop taking a streamed answer (over HTTP/1.1, and over HTTP/2
with a flow-control window so large that it never stops the server by itself), a request body
that stops coming, connections left idle. The binary runs with its time limits shortened
through its test settings; every bound checked is that limit plus a margin."""

import json
import time

from harness import (H2Client, MockUpstream, Quillmar, QuillmarTestCase, SseReply, base_config, chat_body,
                     completion_chunk, diff_stats, log_re)

CLIENT_STALL = 1.5   # seconds a client may take no response bytes
REQUEST_STALL = 1.0  # seconds a request body may pause
IDLE = 2.0           # seconds a connection may stay without a request
# Room for scheduling and for slower sanitizer builds; well under the limits' real values.
MARGIN = 1.5
HEALTH_BODY = b'{"service":"quillmar","status":"healthy","version":"0.1.0"}'


def flood(model):
    """An upstream answer far larger than all the socket buffers between the mock and the
    client together (64 MB), sent as fast as it is taken."""
    event = completion_chunk("x" * 16384, model).encode()
    return SseReply([event] * 4000)


def chat_request(model, stream=True):
    return json.dumps(chat_body("hello", model, stream=stream)).encode()


def read_to_close(sock):
    """Reads until the server closes the connection (a reset counts as a close)."""
    try:
        while sock.recv(65536):
            pass
    except ConnectionResetError:
        pass


class StalledClientTest(QuillmarTestCase):
    @classmethod
    def setUpClass(cls):
        cls.upstream = MockUpstream()
        cls.q = Quillmar(base_config(upstream_url=cls.upstream.url("/v1")), env={
            "QUILLMAR_TEST_CLIENT_STALL_MS": str(int(CLIENT_STALL * 1000)),
            "QUILLMAR_TEST_REQUEST_STALL_MS": str(int(REQUEST_STALL * 1000)),
            "QUILLMAR_TEST_IDLE_MS": str(int(IDLE * 1000)),
        })

    @classmethod
    def tearDownClass(cls):
        cls.q.close()
        cls.upstream.close()

    def setUp(self):
        self.upstream.reset()

    def test_test_settings_are_announced(self):
        for name, seconds in (("QUILLMAR_TEST_CLIENT_STALL_MS", CLIENT_STALL),
                              ("QUILLMAR_TEST_REQUEST_STALL_MS", REQUEST_STALL), ("QUILLMAR_TEST_IDLE_MS", IDLE)):
            self.assertLog(self.q, "WARN", f"test setting {name}={int(seconds * 1000)} in effect", target="quillmar")

    def open_http1(self, model):
        c = self.q.raw()
        c.send_request("POST", "/v1/chat/completions", [("Content-Type", "application/json")], chat_request(model))
        status, _, headers = c.read_head()
        self.assertEqual(status, 200)
        first, _ = next(c.iter_body(headers))
        return c, first

    def open_http2(self, model):
        c = H2Client(self.q.port, window=H2Client.MAX_WINDOW, receive_buffer=16384)
        stream = c.request("POST", "/v1/chat/completions", [("content-type", "application/json")],
                           chat_request(model))
        first = c.read_until(lambda f: f.stream == stream and f.type in (H2Client.DATA, H2Client.RST_STREAM))
        self.assertEqual(first.type, H2Client.DATA, first)
        return c, first.payload

    def test_client_that_stops_reading_a_stream_is_dropped_with_its_upstream_transfer(self):
        for protocol, model, open_client in (("HTTP/1.1", "gpt-stall-h1", self.open_http1),
                                             ("HTTP/2, 2 GiB window", "gpt-stall-h2", self.open_http2)):
            with self.subTest(protocol):
                self.upstream.reset(flood(model))
                mark = self.q.mark()
                before = self.q.stats()
                c, first = open_client(model)
                self.assertIn(b"xxxx", first)
                # From here on the client reads nothing.
                stopped = time.monotonic()
                [rec] = self.upstream.wait_requests(1)
                self.assertTrue(rec.closed.wait(CLIENT_STALL + MARGIN + 5),
                                "the upstream transfer stayed open after the client stopped reading")
                waited = rec.closed_at - stopped
                self.assertGreaterEqual(waited, CLIENT_STALL - 0.1)
                self.assertLess(waited, CLIENT_STALL + MARGIN)
                # What the server had sent still arrives, then its close.
                read_to_close(c.sock)
                c.close()
                # Gone, not failed.
                time.sleep(0.2)
                self.assertNoLog(self.q, f"model={model} elapsed", since=mark)
                self.assertNoLog(self.q, r" ERROR ", since=mark)
                self.assertEqual(diff_stats(before, self.q.stats(), "remote.stream_mid_errors"), 0)

    def test_http2_request_body_that_stalls_is_dropped(self):
        with H2Client(self.q.port) as c:
            body = chat_request("gpt-slow-body", stream=False)
            stream = c.request("POST", "/v1/chat/completions",
                               [("content-type", "application/json"), ("content-length", str(len(body)))],
                               body[:10], end=False)
            sent = time.monotonic()
            reset = c.read_until(lambda f: f.stream == stream and f.type in (H2Client.RST_STREAM, H2Client.HEADERS))
            waited = time.monotonic() - sent
            self.assertEqual(reset.type, H2Client.RST_STREAM, reset)
            self.assertEqual(reset.error_code(), H2Client.CANCEL)
            self.assertGreaterEqual(waited, REQUEST_STALL - 0.1)
            self.assertLess(waited, REQUEST_STALL + MARGIN)
            # Only that stream is dropped: the connection serves the next request.
            health = c.request("GET", "/health")
            data = c.read_until(lambda f: f.stream == health and f.type == H2Client.DATA)
            self.assertEqual(data.payload, HEALTH_BODY)
        self.assertEqual(self.upstream.requests, [])

    def test_idle_connections_are_closed(self):
        with self.subTest("HTTP/1.1"):
            with self.q.raw() as c:
                c.send_request("GET", "/health")
                self.assertEqual(c.read_response().body, HEALTH_BODY)
                answered = time.monotonic()
                read_to_close(c.sock)
                waited = time.monotonic() - answered
                self.assertGreaterEqual(waited, IDLE - 0.1)
                self.assertLess(waited, IDLE + MARGIN)
        with self.subTest("HTTP/2"):
            with H2Client(self.q.port) as c:
                health = c.request("GET", "/health")
                c.read_until(lambda f: f.stream == health and f.flags & H2Client.END_STREAM)
                answered = time.monotonic()
                goaway = c.read_until(lambda f: f.type == H2Client.GOAWAY)
                waited = time.monotonic() - answered
                self.assertEqual(goaway.error_code(), 0)
                self.assertGreaterEqual(waited, IDLE - 0.1)
                self.assertLess(waited, IDLE + MARGIN)
                with self.assertRaises(EOFError):
                    c.read_frame()
