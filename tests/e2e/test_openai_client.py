"""The official OpenAI Node client talks to Quillmar, which relays to a mock upstream: plain and
streamed completions, and a reasoning-model request with the request ids coming back."""

import json
import os
import shutil
import subprocess
import unittest

from harness import JsonReply, MockUpstream, Quillmar, QuillmarTestCase, SseReply, base_config, completion, \
    completion_chunk, deep_merge, diff_stats
from test_responses import response_events, response_obj

NODE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "node")


@unittest.skipIf(shutil.which("node") is None, "node is not installed")
class OpenAIClientTest(QuillmarTestCase):
    def test_whole_and_streamed_completion(self):
        self.require_node_modules()
        remote = MockUpstream()
        try:
            usage = {"prompt_tokens": 9, "completion_tokens": 3, "total_tokens": 12}
            chunks = [completion_chunk("Hel", "gpt-node"), completion_chunk("lo", "gpt-node"),
                      completion_chunk(None, "gpt-node", finish="stop"),
                      completion_chunk(None, "gpt-node", usage=usage), "data: [DONE]\n\n"]
            remote.reset(JsonReply(200, completion("whole answer", "gpt-node", 12, 30)),
                         SseReply(chunks, delay=0.02))
            cfg = deep_merge(base_config(), {"upstreams": [
                {"name": "mock", "url": remote.url("/v1"), "models": ["gpt-node"]}]})
            with Quillmar(cfg) as q:
                before = q.stats()
                seen = self.run_client(q, "basic")
                after = q.stats()
            self.assertEqual(seen["whole"], {"content": "whole answer", "model": "gpt-node",
                                             "usage": {"prompt_tokens": 12, "completion_tokens": 30,
                                                       "total_tokens": 42}})
            self.assertEqual(seen["stream"], {"deltas": ["Hel", "lo"], "usage": usage, "chunks": 4})
            whole_req, stream_req = remote.wait_requests(2)
            self.assertEqual(whole_req.path, "/v1/chat/completions")
            self.assertEqual(whole_req.header("authorization"), "Bearer sk-client-test")
            self.assertEqual(stream_req.json()["stream_options"], {"include_usage": True})
            self.assertEqual(diff_stats(before, after, "remote.requests"), 1)
            self.assertEqual(diff_stats(before, after, "remote.stream_requests"), 1)
            self.assertEqual(diff_stats(before, after, "remote.stream_input_tokens"), 9)
            self.assertEqual(diff_stats(before, after, "per_model.gpt-node.total_tokens"), 12 + 30 + 9 + 3)
        finally:
            remote.close()

    def test_reasoning_model_request_arrives_whole_and_the_request_id_comes_back(self):
        # A developer message, a strict tool, a json_schema response format and a file part,
        # whole and streamed; then an answer refused by the upstream. Each answer carries the
        # upstream's request id, which the client reads as _request_id / request_id / requestID.
        self.require_node_modules()
        remote = MockUpstream()
        try:
            answer = '{"reasoning":"short note","answer":"fine"}'
            chunks = [completion_chunk(answer, "gpt-node"), completion_chunk(None, "gpt-node", finish="stop"),
                      "data: [DONE]\n\n"]
            remote.reset(JsonReply(200, completion(answer, "gpt-node"), [("x-request-id", "req_whole")]),
                         SseReply(chunks, headers=[("x-request-id", "req_stream")]),
                         JsonReply(400, {"error": {"message": "no", "type": "invalid_request_error"}},
                                   [("x-request-id", "req_refused")]))
            cfg = deep_merge(base_config(), {"upstreams": [
                {"name": "mock", "url": remote.url("/v1"), "models": ["gpt-node"]}]})
            with Quillmar(cfg) as q:
                seen = self.run_client(q, "structured")
            self.assertEqual(seen["whole"], {"content": answer, "requestId": "req_whole"})
            self.assertEqual(seen["stream"], {"deltas": [answer], "requestId": "req_stream"})
            self.assertEqual(seen["refused"], {"status": 400, "requestID": "req_refused"})
            whole_req, stream_req, refused_req = remote.wait_requests(3)
            sent_whole, sent_stream = seen["sent"]
            # Written by the client in the proxy's own member order: it arrives byte for byte.
            self.assertEqual(whole_req.body, compact_ordered(sent_whole))
            self.assertEqual(refused_req.body, whole_req.body)
            # The stream gains stream_options; everything the client sent keeps its value and order.
            received = stream_req.json()
            self.assertEqual(received, dict(sent_stream, stream_options={"include_usage": True}))
            for member in ("messages", "tools", "response_format"):
                self.assertEqual(ordered(received[member]), ordered(sent_stream[member]), member)
            self.assertLess(stream_req.body.index(b'"reasoning":{'), stream_req.body.index(b'"answer":{'))
            # No key is configured for this upstream: the client's own account goes with its key.
            for rec in (whole_req, stream_req, refused_req):
                self.assertEqual(rec.header("authorization"), "Bearer sk-client-test")
                self.assertEqual(rec.header_values("openai-organization"), ["org-node"])
                self.assertEqual(rec.header_values("openai-project"), ["proj-node"])
        finally:
            remote.close()

    def require_node_modules(self):
        if not os.path.isdir(os.path.join(NODE_DIR, "node_modules", "openai")):
            self.fail("tests/e2e/node has no node_modules: run `make node-deps` (npm ci) first")

    def run_client(self, q, scenario):
        out = subprocess.run(["node", "openai_client.mjs", scenario], cwd=NODE_DIR, capture_output=True, timeout=60,
                             env=dict(os.environ, QUILLMAR_URL=f"http://127.0.0.1:{q.port}/v1",
                                      QUILLMAR_MODEL="gpt-node"))
        self.assertEqual(out.returncode, 0, out.stderr.decode())
        return json.loads(out.stdout)

    def test_responses_whole_and_streamed(self):
        if not os.path.isdir(os.path.join(NODE_DIR, "node_modules", "openai")):
            self.fail("tests/e2e/node has no node_modules: run `make node-deps` (npm ci) first")
        remote = MockUpstream()
        try:
            remote.reset(JsonReply(200, response_obj("whole answer", "gpt-node", 12, 30)),
                         SseReply(response_events(("Hel", "lo"), "gpt-node", 9, 3), delay=0.02))
            cfg = deep_merge(base_config(), {"upstreams": [
                {"name": "mock", "url": remote.url("/v1"), "models": ["gpt-node"]}]})
            with Quillmar(cfg) as q:
                before = q.stats()
                out = subprocess.run(["node", "openai_responses.mjs"], cwd=NODE_DIR, capture_output=True,
                                     timeout=60, env=dict(os.environ, QUILLMAR_URL=f"http://127.0.0.1:{q.port}/v1",
                                                          QUILLMAR_MODEL="gpt-node"))
                self.assertEqual(out.returncode, 0, out.stderr.decode())
                seen = json.loads(out.stdout)
                after = q.stats()
            self.assertEqual(seen["whole"]["text"], "whole answer")
            self.assertEqual(seen["whole"]["model"], "gpt-node")
            self.assertEqual((seen["whole"]["usage"]["input_tokens"], seen["whole"]["usage"]["output_tokens"]), (12, 30))
            self.assertEqual(seen["stream"]["deltas"], ["Hel", "lo"])
            self.assertEqual(seen["stream"]["types"], [
                "response.created", "response.output_item.added", "response.content_part.added",
                "response.output_text.delta", "response.output_text.delta", "response.output_text.done",
                "response.content_part.done", "response.output_item.done", "response.completed"])
            self.assertEqual((seen["stream"]["usage"]["input_tokens"], seen["stream"]["usage"]["output_tokens"]), (9, 3))
            whole_req, stream_req = remote.wait_requests(2)
            self.assertEqual((whole_req.path, stream_req.path), ("/v1/responses", "/v1/responses"))
            self.assertEqual(whole_req.header("authorization"), "Bearer sk-client-test")
            self.assertEqual(whole_req.json()["instructions"], "be brief")
            self.assertIs(stream_req.json()["stream"], True)
            self.assertEqual(diff_stats(before, after, "requests_processed"), 2)
            self.assertEqual(diff_stats(before, after, "remote.requests"), 1)
            self.assertEqual(diff_stats(before, after, "remote.stream_requests"), 1)
            self.assertEqual(diff_stats(before, after, "per_model.gpt-node.total_tokens"), 12 + 30 + 9 + 3)
        finally:
            remote.close()


def compact_ordered(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode()


def ordered(value):
    """A JSON value with every object as its list of members, so that order counts in ==."""
    if isinstance(value, dict):
        return [(k, ordered(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [ordered(v) for v in value]
    return value


if __name__ == "__main__":
    unittest.main()
