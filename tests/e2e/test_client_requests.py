"""What real clients send reaches the upstream with the same meaning: every shape of an OpenAI
chat-completions request relayed unchanged, whole and streamed; developer messages sent as
system messages towards the local server only; the answering server's x-request-id relayed to
the client; the client's account headers sent only with its own authorization."""

import json
import unittest

from harness import (LOCAL_MODEL, BrokenStream, CloseReply, JsonReply, MockUpstream, Quillmar, QuillmarTestCase,
                     SseReply, base_config, completion, completion_chunk, deep_merge, semantic_headers)

DONE = "data: [DONE]\n\n"
CLIENT_AUTH = "Bearer sk-client"
ACCOUNT = [("OpenAI-Organization", "org-123"), ("OpenAI-Project", "proj_456")]


def compact(obj):
    """Compact JSON in the given member order, as the proxy writes it."""
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode()


def ordered(value):
    """A JSON value with every object as its list of members, so that order counts in ==."""
    if isinstance(value, dict):
        return [(k, ordered(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [ordered(v) for v in value]
    return value


REASONING_SCHEMA = {"type": "object", "properties": {"reasoning": {"type": "string"}, "answer": {"type": "string"}},
                    "required": ["reasoning", "answer"], "additionalProperties": False}

# Requests shaped like those of the official SDK, the AI SDK, LangChain and coding agents, with
# the named members in the proxy's own order: the upstream must receive them byte for byte.
CLIENT_BODIES = {
    "reasoning model with a developer message": {
        "model": "gpt-beta",
        "messages": [{"role": "developer", "content": "You are terse."},
                     {"role": "user", "content": "Plan a trip to Lyon"}],
        "reasoning_effort": "high", "max_completion_tokens": 2000, "store": False},
    "structured output, strict tool and a file part": {
        "model": "gpt-beta",
        "messages": [{"role": "developer", "content": "Answer in JSON."},
                     {"role": "user", "content": [
                         {"type": "text", "text": "Summarise the attached report"},
                         {"type": "file", "file": {"filename": "report.pdf",
                                                   "file_data": "data:application/pdf;base64,JVBERi0xLjQK"}}]}],
        "tools": [{"type": "function", "function": {
            "name": "weather", "description": "Weather at a place",
            "parameters": {"type": "object", "properties": {"location": {"type": "string"},
                                                            "unit": {"type": "string", "enum": ["c", "f"]}},
                           "required": ["location", "unit"], "additionalProperties": False},
            "strict": True}}],
        "tool_choice": "auto",
        "response_format": {"type": "json_schema",
                            "json_schema": {"name": "response", "strict": True, "schema": REASONING_SCHEMA}}},
    "audio part and one stop text": {
        "model": "gpt-beta",
        "messages": [{"role": "user", "content": [
            {"type": "text", "text": "Transcribe this"},
            {"type": "input_audio", "input_audio": {"data": "UklGRiQAAABXQVZF", "format": "wav"}}]}],
        "stop": "\n\nHuman:", "modalities": ["text", "audio"], "audio": {"voice": "alloy", "format": "wav"}},
    "coding agent with tools lacking parameters": {
        "model": "gpt-beta",
        "messages": [{"role": "system", "content": "You are a coding agent."},
                     {"role": "user", "content": [{"type": "text", "text": "Tidy the readme",
                                                   "cache_control": {"type": "ephemeral"}}]}],
        "temperature": 0.0, "top_p": 1.0,
        "tools": [{"type": "function", "function": {
                      "name": "list_directory", "description": "Lists a directory",
                      "parameters": {"properties": {"path": {"type": "string"}}, "required": ["path"],
                                     "type": "object"}}},
                  {"type": "function", "function": {"name": "save_memory", "description": "Saves a fact"}},
                  {"type": "function", "function": {"name": "exit_plan_mode"}}],
        "metadata": {"sessionId": "s-1", "promptId": "p-1"}},
    "tool loop with null content and custom tools": {
        "model": "gpt-beta",
        "messages": [
            {"role": "user", "content": "Weather in Paris?"},
            {"role": "assistant", "content": None, "tool_calls": [
                {"id": "call_1", "type": "function",
                 "function": {"name": "weather", "arguments": "{\"location\":\"Paris\"}"}}]},
            {"role": "tool", "content": "{\"temp\":21}", "tool_call_id": "call_1"},
            {"role": "assistant", "tool_calls": [
                {"id": "call_2", "type": "custom", "custom": {"name": "code_exec", "input": "print(1)"}}]},
            {"role": "tool", "content": "1", "tool_call_id": "call_2"},
            {"role": "assistant", "content": "Done.", "refusal": None},
            {"role": "user", "content": "Thanks"}],
        "tools": [{"type": "custom", "custom": {"name": "code_exec", "description": "Runs Python", "format": {
                      "type": "grammar", "grammar": {"syntax": "lark", "definition": "start: /.+/"}}}},
                  {"type": "function", "function": {"name": "weather", "parameters": {
                      "type": "object", "properties": {"location": {"type": "string"}}}}}],
        "tool_choice": {"type": "allowed_tools", "allowed_tools": {
            "mode": "auto", "tools": [{"type": "function", "function": {"name": "weather"}}]}},
        "parallel_tool_calls": True},
    "legacy function call": {
        "model": "gpt-beta",
        "messages": [{"role": "user", "content": "What time is it in Oslo?"},
                     {"role": "assistant", "content": None,
                      "function_call": {"name": "get_time", "arguments": "{}"}},
                     {"role": "function", "content": "12:00", "name": "get_time"}],
        "functions": [{"name": "get_time", "parameters": {"type": "object", "properties": {}}}],
        "function_call": {"name": "get_time"}},
    "structured output through a named function": {
        "model": "gpt-beta",
        "messages": [{"role": "user", "content": "Why is the sky blue?"}],
        "temperature": 0.0,
        "tools": [{"type": "function", "function": {"name": "Answer", "parameters": REASONING_SCHEMA}}],
        "tool_choice": {"type": "function", "function": {"name": "Answer"}},
        "n": 1, "parallel_tool_calls": False},
    "picture with members no record names": {
        "model": "gpt-beta",
        "messages": [{"role": "user", "content": [
            {"type": "text", "text": "Describe it"},
            {"type": "image_url", "image_url": {"url": "https://example.com/a.png", "detail": "high", "uuid": "i-1"},
             "cache_control": {"type": "ephemeral"}}], "name": "alice"}],
        "stop": ["END", "STOP"], "prediction": {"type": "content", "content": "x"},
        "web_search_options": {"search_context_size": "low", "user_location": {
            "type": "approximate", "approximate": {"country": "FR", "city": "Paris"}}},
        "logit_bias": {"50256": -100}, "seed": 7},
}

# The request members the proxy names, in the order it writes them.
NAMED = ["model", "messages", "temperature", "top_p", "max_tokens", "stream", "stream_options", "tools",
         "tool_choice", "stop"]


def streamed(body, stream_options=None):
    """The body with "stream": true (and the given stream_options) in their written places."""
    members = dict(body, stream=True)
    if stream_options is not None:
        members["stream_options"] = stream_options
    return {k: members[k] for k in NAMED if k in members} | {k: v for k, v in body.items() if k not in NAMED}


class Mocks:
    @classmethod
    def setUpClass(cls):
        cls.local = MockUpstream()
        cls.remote = MockUpstream()
        cfg = deep_merge(base_config(local_url=cls.local.url("/v1/chat/completions"),
                                     upstream_url=cls.remote.url("/default")), {
            "upstreams": [
                {"name": "alpha", "url": cls.remote.url("/alpha"), "api_key": "sk-alpha", "models": ["gpt-alpha"]},
                {"name": "beta", "url": cls.remote.url("/beta"), "models": ["gpt-beta"]},
            ]})
        cls.q = Quillmar(cfg)

    @classmethod
    def tearDownClass(cls):
        cls.q.close()
        cls.local.close()
        cls.remote.close()

    def setUp(self):
        self.local.reset(default=self.reply_for(LOCAL_MODEL))
        self.remote.reset(default=self.reply_for("gpt-beta"))

    @staticmethod
    def reply_for(model, request_id=None):
        headers = [("x-request-id", request_id)] if request_id else []

        def reply(rec):
            if json.loads(rec.body).get("stream"):
                return SseReply([completion_chunk("hi", model), DONE], headers=headers)
            return JsonReply(200, completion("hi", model), headers)
        return reply

    def send(self, body, headers=(), stream=False):
        """(status, headers, body bytes) of a whole or streamed answer; body: dict or bytes."""
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        if not stream:
            r = self.q.chat(data, headers=list(headers))
            return r.status, r.headers, r.body
        with self.q.raw() as c:
            c.send_request("POST", "/v1/chat/completions", [("Content-Type", "application/json")] + list(headers),
                           data)
            status, _, hdrs = c.read_head()
            try:
                got = b"".join(chunk for chunk, _ in c.iter_body(hdrs))
            except BrokenStream:
                got = None
        return status, hdrs, got


# A local server that closes the connection without answering. curl tries a reused connection
# that died once more on a fresh one, so the refusal is given twice.
LOCAL_DOWN = (CloseReply(), CloseReply())


def header_values(headers, name):
    return [v for k, v in headers if k.lower() == name]


class ClientBodiesTest(Mocks, QuillmarTestCase):
    def test_the_upstream_receives_the_clients_body_whole_and_streamed(self):
        for name, body in CLIENT_BODIES.items():
            cases = ((False, body, body),
                     # A stream gains stream_options when it has none; given ones stay as they are.
                     (True, streamed(body), streamed(body, {"include_usage": True})),
                     (True, streamed(body, {"include_usage": False, "include_obfuscation": False}),
                      streamed(body, {"include_usage": False, "include_obfuscation": False})))
            for stream, sent, expected in cases:
                with self.subTest(name=name, stream=stream, sent_options=sent.get("stream_options")):
                    self.remote.reset(default=self.reply_for("gpt-beta"))
                    status, _, _ = self.send(compact(sent), [("Authorization", CLIENT_AUTH)], stream)
                    self.assertEqual(status, 200)
                    [rec] = self.remote.wait_requests(1)
                    self.assertEqual(rec.path, "/beta/chat/completions")
                    self.assertEqual(rec.body, compact(expected))
        self.assertEqual(self.local.requests, [])

    def test_the_local_server_receives_the_clients_body_with_developer_as_system(self):
        def for_local(body):
            messages = [dict(m, role="system") if m["role"] == "developer" else m for m in body["messages"]]
            return dict(body, model=LOCAL_MODEL, messages=messages)

        for name, body in CLIENT_BODIES.items():
            for stream in (False, True):
                with self.subTest(name=name, stream=stream):
                    self.setUp()
                    sent = streamed(body) if stream else body
                    status, _, _ = self.send(compact(dict(sent, model=LOCAL_MODEL)), [("Authorization", CLIENT_AUTH)],
                                             stream)
                    self.assertEqual(status, 200)
                    [rec] = self.local.wait_requests(1)
                    expected = streamed(for_local(body), {"include_usage": True}) if stream else for_local(body)
                    self.assertEqual(rec.body, compact(expected))
                    self.assertEqual(semantic_headers(rec), ["content-type"])
        self.assertEqual(self.remote.requests, [])

    def test_a_body_in_the_clients_own_order_keeps_its_meaning_and_kept_order(self):
        # Named members in the order an SDK happens to write them; a schema that puts the
        # reasoning before the answer; a name repeated in a kept object.
        sent = (b'{"messages":[{"content":"Why is the sky blue?","role":"user"}],"response_format":{"json_schema":'
                b'{"schema":' + compact(REASONING_SCHEMA) + b',"strict":true,"name":"a"},"type":"json_schema"},'
                b'"stream":false,"tools":[{"function":{"strict":true,"parameters":{"type":"object","properties":'
                b'{"z":{"type":"string"},"a":{"type":"string"}}},"name":"f"},"type":"function"}],'
                b'"metadata":{"b":"1","a":"2","b":"3"},"model":"gpt-beta","temperature":0.5}')
        status, _, _ = self.send(sent)
        self.assertEqual(status, 200)
        [rec] = self.remote.wait_requests(1)
        received = json.loads(rec.body)
        self.assertEqual(received, json.loads(sent))
        self.assertEqual(list(received), ["model", "messages", "temperature", "stream", "tools", "response_format",
                                          "metadata"])
        client = json.loads(sent)
        self.assertEqual(ordered(received["response_format"]), ordered(client["response_format"]))
        self.assertLess(rec.body.index(b'"reasoning":{'), rec.body.index(b'"answer":{'))
        self.assertEqual(list(received["tools"][0]["function"]), ["name", "parameters", "strict"])
        self.assertEqual(ordered(received["tools"][0]["function"]["parameters"]),
                         ordered(client["tools"][0]["function"]["parameters"]))
        # One member per name, where the name first stood, with the last value.
        self.assertIn(b'"metadata":{"b":"3","a":"2"}', rec.body)


class DeveloperMessagesTest(Mocks, QuillmarTestCase):
    DEVELOPER = {"role": "developer", "content": "Be brief."}

    def test_developer_goes_as_system_only_towards_the_local_server(self):
        question = {"role": "user", "content": "grep foo in src"}  # fast-routed to the local server
        hello = {"role": "user", "content": "hello"}
        as_system = {"role": "system", "content": "Be brief."}
        cases = (
            # (model, messages sent, stream, which mock, messages it receives)
            ("gpt-beta", [hello, self.DEVELOPER, question], False, "local", [as_system, hello, question]),
            ("gpt-beta", [hello, self.DEVELOPER, question], True, "local", [as_system, hello, question]),
            (LOCAL_MODEL, [hello, self.DEVELOPER], False, "local", [hello, as_system]),
            (LOCAL_MODEL, [hello, self.DEVELOPER], True, "local", [hello, as_system]),
            ("gpt-beta", [self.DEVELOPER, hello], False, "remote", [self.DEVELOPER, hello]),
            ("gpt-beta", [self.DEVELOPER, hello], True, "remote", [self.DEVELOPER, hello]),
        )
        for model, messages, stream, which, received in cases:
            with self.subTest(model=model, stream=stream, which=which):
                self.setUp()
                status, _, _ = self.send({"model": model, "messages": messages, "stream": stream}, stream=stream)
                self.assertEqual(status, 200)
                mock, other = (self.local, self.remote) if which == "local" else (self.remote, self.local)
                [rec] = mock.wait_requests(1)
                self.assertEqual(other.requests, [])
                self.assertEqual(rec.json()["messages"], received)

    def test_fallback_to_remote_sends_the_developer_message_as_it_came(self):
        messages = [self.DEVELOPER, {"role": "user", "content": "grep foo in src"}]
        overflow = JsonReply(400, b'{"error":"context length exceeded"}')
        for stream, local_replies in ((False, LOCAL_DOWN), (True, LOCAL_DOWN), (True, (overflow,))):
            with self.subTest(stream=stream, local=type(local_replies[0]).__name__):
                self.setUp()
                self.local.push(*local_replies)
                status, _, _ = self.send({"model": "gpt-beta", "messages": messages, "stream": stream}, stream=stream)
                self.assertEqual(status, 200)
                for local in self.local.wait_requests(1):
                    self.assertEqual(local.json()["messages"][0]["role"], "system")
                [rec] = self.remote.wait_requests(1)
                self.assertEqual(rec.json()["messages"], messages)
                self.assertEqual(rec.json()["model"], "gpt-beta")


class RequestIdTest(Mocks, QuillmarTestCase):
    def test_the_answering_servers_request_id_reaches_the_client(self):
        def sse(status=200, request_ids=()):
            return SseReply([completion_chunk("hi"), DONE], status=status,
                            headers=[("x-request-id", v) for v in request_ids])

        def whole(status=200, request_ids=(), body=None):
            return JsonReply(status, body if body is not None else completion(),
                             [("x-request-id", v) for v in request_ids])

        grep = "grep foo"  # fast-routed to the local server
        cases = (
            # (name, model, text, stream, extra headers, local reply, remote reply, relayed, x-quillmar-request-id)
            ("remote", "gpt-beta", "hello", False, [], None, whole(200, ["r1", "r2"]), ["r1"], ["r1"]),
            ("remote error", "gpt-beta", "hello", False, [], None, whole(500, ["r5"], b"{}"), ["r5"], ["r5"]),
            ("remote without id", "gpt-beta", "hello", False, [], None, whole(200), [], []),
            ("remote unclean id", "gpt-beta", "hello", False, [], None, whole(200, ["caf\xe9"]), [], None),
            ("bypass", "gpt-beta", "hello", False, [("x-quillmar-bypass", "true")], None, whole(200, ["rb"]),
             ["rb"], []),
            ("explicit local", LOCAL_MODEL, "hello", False, [], whole(200, ["rl"]), None, ["rl"], []),
            ("local error", LOCAL_MODEL, "hello", False, [], whole(500, ["rl5"], b"{}"), None, ["rl5"], []),
            ("fast-routed local", "gpt-beta", grep, False, [], whole(200, ["rf"]), None, ["rf"], []),
            ("local down, remote answers", "gpt-beta", grep, False, [], LOCAL_DOWN, whole(200, ["rr"]),
             ["rr"], ["rr"]),
            ("stream", "gpt-beta", "hello", True, [], None, sse(200, ["s1", "s2"]), ["s1"], []),
            ("stream error", "gpt-beta", "hello", True, [], None, sse(429, ["s429"]), ["s429"], []),
            ("local stream", LOCAL_MODEL, "hello", True, [], sse(200, ["ls"]), None, ["ls"], []),
            ("local stream 400", LOCAL_MODEL, "hello", True, [],
             whole(400, ["l400"], b'{"error":"context length exceeded"}'), None, ["l400"], []),
            ("overflow fallback error", "gpt-beta", grep, True, [],
             whole(400, ["l400"], b'{"error":"context length exceeded"}'), whole(503, ["r503"], b"{}"),
             ["r503"], []),
            ("overflow fallback stream", "gpt-beta", grep, True, [],
             whole(400, ["l400"], b'{"error":"context length exceeded"}'), sse(200, ["rs"]), ["rs"], []),
        )
        for name, model, text, stream, headers, local, remote, relayed, ours in cases:
            with self.subTest(name=name):
                self.local.reset(*(local if isinstance(local, tuple) else [local] if local else []))
                self.remote.reset(*([remote] if remote else []))
                body = {"model": model, "messages": [{"role": "user", "content": text}], "stream": stream}
                status, hdrs, _ = self.send(body, headers, stream)
                upstream = remote if remote else local
                self.assertEqual(status, upstream.status)
                self.assertEqual(header_values(hdrs, "x-request-id"), relayed)
                if ours is not None:
                    self.assertEqual(header_values(hdrs, "x-quillmar-request-id"), ours)
                self.assertEqual(bool(self.local.requests), local is not None)
                self.assertEqual(len(self.remote.requests), int(remote is not None))


class AccountHeadersTest(Mocks, QuillmarTestCase):
    def test_account_headers_go_only_with_the_clients_own_authorization(self):
        cases = (
            # (model, text, stream, client authorization, local reply, which mock, account headers sent)
            ("gpt-beta", "hello", False, CLIENT_AUTH, None, "remote", True),
            ("gpt-beta", "hello", True, CLIENT_AUTH, None, "remote", True),
            ("gpt-alpha", "hello", False, CLIENT_AUTH, None, "remote", False),
            ("gpt-alpha", "hello", True, CLIENT_AUTH, None, "remote", False),
            ("gpt-beta", "hello", False, None, None, "remote", False),
            ("gpt-beta", "hello", True, None, None, "remote", False),
            (LOCAL_MODEL, "hello", False, CLIENT_AUTH, None, "local", False),
            (LOCAL_MODEL, "hello", True, CLIENT_AUTH, None, "local", False),
            # The local server fails and the client's authorization goes to the remote one.
            ("gpt-beta", "grep foo", False, CLIENT_AUTH, LOCAL_DOWN, "remote", True),
            ("gpt-beta", "grep foo", True, CLIENT_AUTH, LOCAL_DOWN, "remote", True),
        )
        for model, text, stream, auth, local_reply, which, sent in cases:
            for extra in ([], [("x-quillmar-bypass", "true")]):
                if extra and (stream or which == "local" or local_reply):
                    continue
                with self.subTest(model=model, text=text, stream=stream, auth=auth, bypass=bool(extra)):
                    self.setUp()
                    if local_reply:
                        self.local.push(*local_reply)
                    headers = ACCOUNT + extra + ([("Authorization", auth)] if auth else [])
                    status, _, _ = self.send({"model": model, "messages": [{"role": "user", "content": text}],
                                              "stream": stream}, headers, stream)
                    self.assertEqual(status, 200)
                    [rec] = (self.remote if which == "remote" else self.local).wait_requests(1)
                    self.assertEqual(rec.header_values("openai-organization"), ["org-123"] if sent else [])
                    self.assertEqual(rec.header_values("openai-project"), ["proj_456"] if sent else [])
                    if not sent:
                        self.assertFalse({"openai-organization", "openai-project"} & set(semantic_headers(rec)))


if __name__ == "__main__":
    unittest.main()
