// Reading and writing back a coding agent's chat-completion request, against a plain
// nlohmann::json parse and dump of the same body as the reference.
#include "types/chat.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using quillmar::types::parse_chat_completion_request;
using quillmar::types::to_json;

// Returns `s` as a complete JSON string literal, outer quotes included, so callers splice it in
// without adding their own. Bytes that are not valid UTF-8 would make dump() throw.
std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

// A source file of about `bytes` bytes: quotes, tabs, newlines, backslashes and some UTF-8.
std::string code_block(size_t bytes, int seed) {
  std::string code = "```cpp\n";
  int line = 0;
  // The size is tested before a whole iteration is added, so the result can overshoot `bytes` by
  // most of one iteration plus the closing fence.
  while (code.size() < bytes) {
    code += "\tif (value_" + std::to_string(seed * 31 + line) + " > limit) {\n";
    // The text itself holds `\"` and `\\n`, so quoting it as JSON escapes the escapes: `\"`
    // becomes `\\\"`, four characters for two.
    code += "\t\tlog(\"value \\\"" + std::to_string(line) + "\\\" too large: \" + path + \"\\\\n\");  // größer\n";
    code += "\t\treturn std::nullopt;\n\t}\n";
    ++line;
  }
  return code + "```";
}

// About `target` bytes: a system prompt, tool definitions, and turns of user asks,
// assistant tool calls and tool results with long code, plus a few members nobody names.
std::string agent_request(size_t target) {
  std::string body = R"({"model":"coder-large","temperature":0.2,"top_p":0.95,"max_tokens":8192,"stream":true,)"
                     R"("stream_options":{"include_usage":true},"seed":1234,"user":"dev@example.com",)"
                     R"("metadata":{"session":"b7d1","client":{"name":"agent","version":"1.4.2"}},"tools":[)";
  for (int t = 0; t < 16; ++t) {
    if (t) body += ',';
    body += R"({"type":"function","function":{"name":"tool_)" + std::to_string(t) +
            R"(","description":"Reads, edits or searches files in the workspace; returns text.",)"
            R"("parameters":{"type":"object","properties":{"path":{"type":"string","description":"File path"},)"
            R"("line":{"type":"integer","minimum":1},"pattern":{"type":"string"}},"required":["path"]}}})";
  }
  body += R"(],"tool_choice":"auto","messages":[{"role":"system","content":)" +
          quoted("You are a careful coding assistant. " + std::string(2000, 'x')) + "}";
  // A target of 200 << 10 gives 10240 bytes per turn, shared as 2560 for the user, 5120 for the
  // tool result and 2560 for the answer. Escaping and the JSON around them add to that, so fewer
  // than 20 turns are written.
  const size_t per_turn = target / 20;
  for (int turn = 0; body.size() + per_turn < target; ++turn) {
    body += R"(,{"role":"user","content":)" + quoted("Fix the bug in this function:\n" + code_block(per_turn / 4, turn)) +
            "}";
    // `arguments` is JSON text inside a JSON string, so the inner object is quoted once more and
    // its quotes arrive escaped.
    body += R"(,{"role":"assistant","content":null,"tool_calls":[{"id":"call_)" + std::to_string(turn) +
            R"(","type":"function","function":{"name":"tool_1","arguments":)" +
            quoted(R"({"path":"src/file_)" + std::to_string(turn) + R"(.cpp","line":42})") + "}}]}";
    // The id repeats the one of the call above. The seed offsets of 1000 and 2000 keep the three
    // code blocks of a turn different.
    body += R"(,{"role":"tool","tool_call_id":"call_)" + std::to_string(turn) + R"(","content":)" +
            quoted(code_block(per_turn / 2, turn + 1000)) + R"(,"cache_control":{"type":"ephemeral"}})";
    // Here `content` is an array of parts, where other messages have a string or null, so the
    // reader meets each shape.
    body += R"(,{"role":"assistant","content":[{"type":"text","text":)" +
            quoted("Here is the fix:\n" + code_block(per_turn / 4, turn + 2000)) + "}]}";
  }
  return body + "]}";
}

void BM_ReadWrite(benchmark::State& state) {
  std::string body = agent_request(static_cast<size_t>(state.range(0)));
  body.reserve(body.size() + 64);
  for (auto _ : state) {
    auto request = parse_chat_completion_request(body);
    if (!request.ok()) {
      state.SkipWithError(request.error().message.c_str());
      break;
    }
    std::string out = to_json(request.value());
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts request bytes in each benchmark here, also where JSON is only written, so
  // the rates can be compared.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

void BM_ReadOnly(benchmark::State& state) {
  std::string body = agent_request(static_cast<size_t>(state.range(0)));
  body.reserve(body.size() + 64);
  for (auto _ : state) {
    // The parsed request is destroyed at the end of each pass, so freeing it is part of the
    // measured time.
    auto request = parse_chat_completion_request(body);
    benchmark::DoNotOptimize(request.ok());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_WriteOnly(benchmark::State& state) {
  std::string body = agent_request(static_cast<size_t>(state.range(0)));
  // Parsed once ahead of the loop, which leaves parsing out of the timing.
  auto request = parse_chat_completion_request(body);
  for (auto _ : state) {
    std::string out = to_json(request.value());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_ReferenceNlohmannParseDump(benchmark::State& state) {
  const std::string body = agent_request(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string out = nlohmann::json::parse(body).dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

BENCHMARK(BM_ReadWrite)->Arg(200 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadOnly)->Arg(200 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteOnly)->Arg(200 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReferenceNlohmannParseDump)->Arg(200 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
