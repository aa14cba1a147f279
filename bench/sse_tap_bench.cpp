// The token-counting tap on a streamed chat completion, against the same upstream stream read
// without it. Both pull every chunk through an Asio coroutine on a fresh io_context per stream,
// so the difference is what the tap adds per stream: finding lines and reading events.
#include "net/http.hpp"
#include "server/sse_tap.hpp"
#include "server/stats.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quillmar::net::BodyStream;
using quillmar::net::StreamItem;
using quillmar::server::SharedStats;
using quillmar::server::SseTapStream;

constexpr uint64_t kPromptTokens = 123456;
constexpr uint64_t kCompletionTokens = 2000;

// `events` chat-completion chunks of one token each, then a usage event and the end marker, in
// the shape an OpenAI-compatible server streams them.
std::string sse_body(int events) {
  std::string body;
  const std::string head =
      R"(data: {"id":"chatcmpl-9x8Yk2","object":"chat.completion.chunk","created":1718000000,)"
      R"("model":"coder-large","system_fingerprint":"fp_5e7a1c","choices":[{"index":0,"delta":{"content":")";
  for (int i = 0; i < events; ++i) {
    body += head;
    body += (i % 7 == 0) ? "\\n    if (" : " token_" + std::to_string(i);
    body += R"("},"logprobs":null,"finish_reason":null}]})"
            "\n\n";
  }
  body += R"(data: {"id":"chatcmpl-9x8Yk2","object":"chat.completion.chunk","created":1718000000,)"
          R"("model":"coder-large","choices":[],"usage":{"prompt_tokens":)" +
          std::to_string(kPromptTokens) + R"(,"completion_tokens":)" + std::to_string(kCompletionTokens) +
          R"(,"total_tokens":)" + std::to_string(kPromptTokens + kCompletionTokens) + "}}\n\ndata: [DONE]\n\n";
  return body;
}

// Cut at arbitrary places, 1 to 4 KiB each, as TCP reads deliver them: events straddle chunks.
std::vector<std::string> chunks_of(const std::string& body) {
  std::vector<std::string> chunks;
  uint32_t state = 42;
  for (size_t pos = 0; pos < body.size();) {
    state = state * 1664525u + 1013904223u;
    const size_t size = 1024 + (state >> 8) % 3073;
    chunks.push_back(body.substr(pos, size));
    pos += size;
  }
  return chunks;
}

// The upstream: yields a copy of each prepared chunk, as a transfer hands over freshly read bytes.
class FakeUpstream final : public BodyStream {
 public:
  explicit FakeUpstream(const std::vector<std::string>& chunks) : chunks_(chunks) {}
  boost::asio::awaitable<StreamItem> next() override {
    if (index_ == chunks_.size()) co_return StreamItem::end();
    co_return StreamItem::chunk(chunks_[index_++]);
  }

 private:
  const std::vector<std::string>& chunks_;
  size_t index_ = 0;
};

// Pulls the stream to its end as a server connection does; returns the bytes seen.
uint64_t drain(BodyStream& stream) {
  boost::asio::io_context io;
  uint64_t bytes = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (;;) {
          StreamItem item = co_await stream.next();
          if (item.kind != StreamItem::Kind::chunk) break;
          bytes += item.data.size();
        }
      },
      boost::asio::detached);
  io.run();
  return bytes;
}

struct Input {
  std::string body;
  std::vector<std::string> chunks;
};

Input input(benchmark::State& state) {
  Input in;
  in.body = sse_body(static_cast<int>(state.range(0)));
  in.chunks = chunks_of(in.body);
  state.counters["stream_bytes"] = static_cast<double>(in.body.size());
  state.counters["chunks"] = static_cast<double>(in.chunks.size());
  return in;
}

void BM_SseTap(benchmark::State& state) {
  const Input in = input(state);
  auto stats = std::make_shared<SharedStats>();
  for (auto _ : state) {
    SseTapStream tap(std::make_unique<FakeUpstream>(in.chunks), stats, "coder-large", false, std::nullopt);
    benchmark::DoNotOptimize(drain(tap));
  }
  // Every stream's usage event must have been counted, or the tap did not do its work.
  if (stats->stats.remote_stream_input_tokens != kPromptTokens * state.iterations() ||
      stats->stats.remote_stream_output_tokens != kCompletionTokens * state.iterations()) {
    state.SkipWithError("usage of the stream was not counted");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.body.size()));
}

void BM_ReferencePassThrough(benchmark::State& state) {
  const Input in = input(state);
  for (auto _ : state) {
    FakeUpstream upstream(in.chunks);
    benchmark::DoNotOptimize(drain(upstream));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.body.size()));
}

// Pass-through plus the tap's line finding (a line feed search per chunk, a kept tail for the
// line that straddles chunks, the "data:" prefix test) without reading the events' JSON:
// separates the cost of finding events from the cost of parsing them.
void BM_ReferenceLinesOnly(benchmark::State& state) {
  const Input in = input(state);
  uint64_t data_lines = 0;
  for (auto _ : state) {
    FakeUpstream upstream(in.chunks);
    std::string tail;
    auto line = [&](std::string_view l) {
      if (l.ends_with('\r')) l.remove_suffix(1);
      if (l.starts_with("data:")) ++data_lines;
    };
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          for (;;) {
            StreamItem item = co_await upstream.next();
            if (item.kind != StreamItem::Kind::chunk) break;
            std::string_view chunk = item.data;
            size_t pos = 0;
            for (size_t feed = chunk.find('\n'); feed != std::string_view::npos; feed = chunk.find('\n', pos)) {
              if (tail.empty()) {
                line(chunk.substr(pos, feed - pos));
              } else {
                tail.append(chunk.substr(pos, feed - pos));
                line(tail);
                tail.clear();
              }
              pos = feed + 1;
            }
            tail.append(chunk.substr(pos));
          }
        },
        boost::asio::detached);
    io.run();
  }
  benchmark::DoNotOptimize(data_lines);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.body.size()));
}

BENCHMARK(BM_SseTap)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReferencePassThrough)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReferenceLinesOnly)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
