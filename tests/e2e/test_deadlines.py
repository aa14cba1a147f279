"""Upstream time limits end to end: `server.upstream_timeout_secs` bounds the wait for the
answer's head and every silence within its body, never a body that keeps arriving nor a transfer
held back by a slow client; and a client that leaves before the upstream answers is not an
upstream failure."""

import json
import socket
import time
import unittest

from harness import (LOCAL_MODEL, SECS, JsonReply, MockUpstream, Quillmar, QuillmarTestCase, R, SseReply,
                     base_config, chat_body, completion_chunk, deep_merge, diff_stats, tpl)

DONE = "data: [DONE]\n\n"


class LocalAndRemote(QuillmarTestCase):
    """One Quillmar in front of a local and a remote mock, logging at DEBUG."""
    settings = {}

    @classmethod
    def setUpClass(cls):
        cls.local = MockUpstream()
        cls.remote = MockUpstream()
        cls.q = Quillmar(deep_merge(base_config(local_url=cls.local.url("/v1/chat/completions"),
                                                upstream_url=cls.remote.url("/v1")),
                                    dict(cls.settings, logging={"level": "debug"})))

    @classmethod
    def tearDownClass(cls):
        cls.q.close()
        cls.local.close()
        cls.remote.close()


class SilenceLimitTest(LocalAndRemote):
    """With the limit at 1 s."""
    settings = {"server": {"upstream_timeout_secs": 1}}

    def setUp(self):
        self.local.reset()
        self.remote.reset()

    def stream_all(self, body, read_pause=0.0):
        c = self.q.raw(timeout=20)
        c.send_request("POST", "/v1/chat/completions", [("Content-Type", "application/json")],
                       json.dumps(body).encode())
        status, _, hdrs = c.read_head()
        got, clean = [], True
        with c:
            try:
                for chunk, _ in c.iter_body(hdrs):
                    got.append(chunk)
                    if read_pause and len(got) == 1:
                        time.sleep(read_pause)
            except Exception:  # a broken stream
                clean = False
        return status, b"".join(got), clean

    def test_a_stream_that_keeps_arriving_is_not_cut(self):
        chunks = [completion_chunk(f"t{i}", "gpt-slow") for i in range(12)] + [DONE]
        self.remote.reset(SseReply(chunks, delay=0.25))
        mark = self.q.mark()
        before = self.q.stats()
        status, data, clean = self.stream_all(chat_body("hello", "gpt-slow", stream=True))
        self.assertEqual((status, clean), (200, True))
        self.assertEqual(data, "".join(chunks).encode())
        self.assertLog(self.q, "INFO", tpl("Stream complete (model={} elapsed={}s bytes={})", "gpt-slow", SECS,
                                           len(data)), since=mark)
        self.assertEqual(diff_stats(before, self.q.stats(), "remote.stream_mid_errors"), 0)

    def test_a_whole_answer_that_trickles_in_is_not_cut(self):
        body = json.dumps({"id": "x", "choices": [{"message": {"content": "y" * 600}}],
                           "usage": {"prompt_tokens": 3, "completion_tokens": 4}}).encode()
        for model, mock in (("gpt-slow", self.remote), (LOCAL_MODEL, self.local)):
            with self.subTest(model=model):
                mock.reset(JsonReply(body=body, trickle=12, trickle_delay=0.25))
                r = self.q.chat(chat_body("hello", model), timeout=20)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.body, body)

    def test_silence_mid_stream_breaks_it_after_the_limit(self):
        chunks = [completion_chunk("one", "gpt-quiet"), completion_chunk("two", "gpt-quiet"),
                  completion_chunk("late", "gpt-quiet"), DONE]
        self.remote.reset(SseReply(chunks, delays=[0, 0.05, 3.0, 0]))
        mark = self.q.mark()
        before = self.q.stats()
        c = self.q.raw(timeout=20)
        c.send_request("POST", "/v1/chat/completions", [("Content-Type", "application/json")],
                       json.dumps(chat_body("hello", "gpt-quiet", stream=True)).encode())
        status, _, hdrs = c.read_head()
        self.assertEqual(status, 200)
        got, last_at, clean = [], None, True
        with c:
            try:
                for chunk, _ in c.iter_body(hdrs):
                    got.append(chunk)
                    last_at = time.monotonic()
            except Exception:
                clean = False
        broken_at = time.monotonic()
        self.assertFalse(clean, "the client must see a broken stream")
        self.assertEqual(b"".join(got), "".join(chunks[:2]).encode())
        self.assertGreater(broken_at - last_at, 0.8)
        self.assertLess(broken_at - last_at, 2.0, "the silence limit is 1 s, not the 3 s pause")
        self.assertLog(self.q, "ERROR", tpl("Stream mid-response disconnect (model={} elapsed={}s bytes={} "
                                            "connect={} timeout={}): {}", "gpt-quiet", SECS, len(b"".join(got)),
                                            "false", "true", R(".+")), since=mark)
        self.assertEqual(diff_stats(before, self.q.stats(), "remote.stream_mid_errors"), 1)

    def test_no_head_within_the_limit_is_a_502(self):
        self.remote.reset(JsonReply(body={"late": True}, delay=3.0))
        mark = self.q.mark()
        started = time.monotonic()
        r = self.q.chat(chat_body("hello", "gpt-late"), timeout=20)
        self.assertLess(time.monotonic() - started, 2.5)
        self.assertEqual(r.status, 502)
        self.assertEqual(r.json()["error"]["code"], "UPSTREAM_ERROR")
        self.assertLog(self.q, "ERROR", tpl("Non-stream connect failed (model={} elapsed={}s body_bytes=~{} "
                                            "connect={} timeout={}): {}", "gpt-late", SECS, 5, "false", "true",
                                            R(".+")), since=mark)

    def test_a_local_server_whose_head_is_late_falls_back_to_remote(self):
        for stream in (False, True):
            with self.subTest(stream=stream):
                self.local.reset(SseReply([DONE], head_delay=3.0) if stream else JsonReply(delay=3.0))
                remote_chunks = [completion_chunk("remote", "gpt-fb"), DONE]
                self.remote.reset(SseReply(remote_chunks) if stream else JsonReply(body={"from": "remote"}))
                mark = self.q.mark()
                if stream:
                    status, data, clean = self.stream_all(chat_body("ls -la please", "gpt-fb", stream=True))
                    self.assertEqual((status, data, clean), (200, "".join(remote_chunks).encode(), True))
                    self.assertLog(self.q, "ERROR", tpl("Local LLM stream failed (model={} elapsed={}s connect={} "
                                                        "timeout={}): {} — falling back to remote", "gpt-fb", SECS,
                                                        "false", "true", R(".+")), since=mark)
                else:
                    r = self.q.chat(chat_body("ls -la please", "gpt-fb"), timeout=20)
                    self.assertEqual((r.status, r.json()), (200, {"from": "remote"}))
                    self.assertLog(self.q, "WARN", tpl("Fast routing (non-stream): local LLM unavailable ({}), "
                                                       "falling back to remote", R(".+")), since=mark)
                self.assertEqual(len(self.remote.wait_requests(1)), 1)

    def test_a_slow_client_of_a_long_stream_is_not_cut(self):
        # Far more than the socket buffers hold, so the transfer stays paused while the client
        # reads nothing for 2.5 s: backpressure, not silence.
        chunks = ["data: " + "z" * 65000 + "\n\n"] * 256 + [DONE]
        self.remote.reset(SseReply(chunks))
        mark = self.q.mark()
        before = self.q.stats()
        status, data, clean = self.stream_all(chat_body("hello", "gpt-big", stream=True), read_pause=2.5)
        self.assertEqual((status, clean), (200, True))
        self.assertEqual(len(data), len("".join(chunks)))
        self.assertNoLog(self.q, "Stream mid-response disconnect", since=mark)
        self.assertEqual(diff_stats(before, self.q.stats(), "remote.stream_mid_errors"), 0)


class ClientLeavesBeforeHeadTest(LocalAndRemote):
    """The client goes away while the upstream has not answered yet: we abandon the transfer
    at once, and that is no upstream failure."""

    def test_no_error_no_probe_and_the_upstream_is_closed_at_once(self):
        cases = (("gpt-away", True, self.remote), ("gpt-away", False, self.remote),
                 (LOCAL_MODEL, False, self.local), (LOCAL_MODEL, True, self.local),
                 ("gpt-away", False, self.local))  # fast-routed to the local server
        for model, stream, mock in cases:
            with self.subTest(model=model, stream=stream, mock=mock is self.local):
                self.local.reset()
                self.remote.reset()
                mock.reset(SseReply([DONE], head_delay=5.0))
                text = "ls -la please" if mock is self.local and model != LOCAL_MODEL else "hello"
                mark = self.q.mark()
                c = self.q.raw(timeout=10)
                c.send_request("POST", "/v1/chat/completions", [("Content-Type", "application/json")],
                               json.dumps(chat_body(text, model, stream=stream)).encode())
                [rec] = mock.wait_requests(1)
                left_at = time.monotonic()
                c.sock.shutdown(socket.SHUT_RDWR)
                c.close()
                self.assertTrue(rec.closed.wait(2), "the upstream connection stayed open after the client left")
                self.assertLess(rec.closed_at - left_at, 0.1,
                                f"closed {(rec.closed_at - left_at) * 1000:.1f} ms after the client left")
                self.q.wait_for_log(r"DEBUG.*[Cc]lient went away", since=mark)
                time.sleep(0.2)
                for line in self.q.lines(mark):
                    self.assertNotRegex(line, r"\bERROR\b|\bWARN\b|TCP probe")
                self.assertEqual(len(mock.requests), 1, "no fallback after the client left")


if __name__ == "__main__":
    unittest.main()
