#!/usr/bin/env python3
"""Writes a realistic non-streamed chat-completion request of about SIZE bytes to stdout: a
coding agent's conversation (system prompt, tools, user / assistant / tool turns carrying source
code and command output, non-ASCII text here and there), grown turn by turn to the size asked.
Deterministic, so every run sends the same bytes.

usage: make_chat_body.py SIZE   (SIZE in bytes, or with a k suffix: 2k, 200k)"""
import json
import sys

arg = sys.argv[1].lower()
target = int(float(arg[:-1]) * 1024) if arg.endswith("k") else int(arg)

CODE = '''def apply_wal(records, store):
    """Replays write-ahead records in order; a torn tail record is dropped."""
    for offset, rec in enumerate(records):
        if rec.checksum != crc32(rec.payload):
            log.warning("torn record at %d, truncating", offset)
            break
        store.put(rec.key, rec.payload)
    return store
'''
OUTPUT = '''$ pytest -q tests/test_wal.py
..F.
FAILED tests/test_wal.py::test_replay_after_crash - AssertionError: expected 3 keys, got 2
1 failed, 3 passed in 0.41s
'''
PROSE = ("The replay stops at the first record whose checksum does not match; that is the torn "
         "write from the crash, so keys written after it are lost. Zusammenfassung: Prüfsummen "
         "schützen nur vor halben Schreibvorgängen. ")

messages = [
    {"role": "system", "content": "You are a coding assistant working in the user's repository. "
     "Prefer small, verifiable changes. Explain each edit briefly."},
    {"role": "user", "content": "The crash-recovery test fails intermittently. Find out why."},
]
tools = [{"type": "function", "function": {
    "name": "run_command", "description": "Runs a shell command in the repository and returns its output.",
    "parameters": {"type": "object", "properties": {"command": {"type": "string"}}, "required": ["command"]}}}]


def body():
    return json.dumps({"model": "gpt-4o-mini", "messages": messages, "tools": tools,
                       "temperature": 0.2, "max_tokens": 1024}, ensure_ascii=False)


turn = 0
while len(body().encode()) < target:
    turn += 1
    call_id = f"call_{turn:04d}"
    messages.append({"role": "assistant", "content": None, "tool_calls": [{
        "id": call_id, "type": "function",
        "function": {"name": "run_command", "arguments": json.dumps({"command": f"sed -n {turn},{turn + 40}p wal.py"})}}]})
    messages.append({"role": "tool", "tool_call_id": call_id, "content": CODE + OUTPUT})
    messages.append({"role": "assistant", "content": PROSE * 2})
    messages.append({"role": "user", "content": f"Step {turn}: check the next part as well, please."})

# Drop the turn that overshot and pad the newest user message with ASCII notes (one byte per
# character) so the body lands on the size asked.
if turn:
    del messages[-4:]
NOTE = " Note: the failure shows only after a crash in the middle of a batch write."
missing = target - len(body().encode())
if missing > 0:
    messages[-1]["content"] += (NOTE * (missing // len(NOTE) + 1))[:missing]
sys.stdout.write(body())
