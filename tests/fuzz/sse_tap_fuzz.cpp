// The event-stream tap (src/server/sse_tap): the body of every streamed answer, which passes
// the upstream's chunks on while it counts the token usage of their events.
//
// Input: one flags byte, four bytes that seed the ways of cutting, then the stream itself.
// Flags: 1 local stream, 2 with a profile, 4 the upstream fails after the last chunk instead of
// ending, 8 every 0xFF byte of the stream stands for 16 KiB of 'x' (lines past the tap's
// 64 KiB bound without inputs that large; 0xFF never occurs in UTF-8 text).
//
// The stream is run through the real tap three times: as one chunk, and twice cut into chunks
// of random sizes (one byte up to beyond the bound, or ending a few bytes before a line feed),
// each chunk taken either through next() or, when it is already waiting, through
// chunk_if_ready(). Properties:
//  - every chunk is handed on unchanged and in order, then the end or the failure;
//  - after every chunk the unfinished line kept is at most SseTapStream::kMaxLineTail bytes;
//  - the statistics recorded (token usage, failures) are the same however the stream was cut.
#include "fuzz_check.hpp"
#include "log/log.hpp"
#include "server/sse_tap.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
using quillmar::fuzz::shown;
using quillmar::net::StreamItem;
using quillmar::server::SharedStats;
using quillmar::server::SseTapStream;
using quillmar::server::Stats;

constexpr size_t kControlBytes = 5;
constexpr size_t kRun = 16384;
constexpr size_t kMaxRuns = 8;

struct Chunk {
  std::string data;
  bool waiting;    // the upstream has it already: chunk_if_ready() may take it
  bool ask_ready;  // the consumer tries chunk_if_ready() before next()
};

// The upstream body: hands over the planned chunks, then the end or a failure.
class PlannedBody final : public quillmar::net::BodyStream {
 public:
  PlannedBody(const std::vector<Chunk>& chunks, bool fails) : chunks_(chunks), fails_(fails) {}

  asio::awaitable<StreamItem> next() override { co_return take(); }

  asio::awaitable<std::optional<StreamItem>> chunk_if_ready() override {
    if (at_ < chunks_.size() && chunks_[at_].waiting) co_return take();
    co_return std::nullopt;
  }

 private:
  StreamItem take() {
    if (at_ < chunks_.size()) return StreamItem::chunk(chunks_[at_++].data);
    if (!fails_) return StreamItem::end();
    quillmar::net::ClientError error;
    error.message = "Failure when receiving data from the peer";
    error.causes = {"Connection reset by peer"};
    error.body = true;
    return StreamItem::failure(std::move(error));
  }

  const std::vector<Chunk>& chunks_;
  bool fails_;
  size_t at_ = 0;
};

struct Options {
  bool local;
  std::optional<std::string> profile;
  bool fails;
};

// Pulls everything from a tap over `chunks` as a response writer does, checking what comes out.
Stats run(const std::vector<Chunk>& chunks, const Options& options) {
  static asio::io_context io;
  auto stats = std::make_shared<SharedStats>();
  SseTapStream tap(std::make_unique<PlannedBody>(chunks, options.fails), stats, "model", options.local,
                   options.profile);
  auto consume = [&]() -> asio::awaitable<void> {
    size_t passed = 0;
    auto check_chunk = [&](const StreamItem& item) {
      FUZZ_CHECK(passed < chunks.size(), "a chunk beyond the {} given", chunks.size());
      FUZZ_CHECK(item.data == chunks[passed].data, "chunk {} handed on as {:?}, was {:?}", passed, shown(item.data),
                 shown(chunks[passed].data));
      ++passed;
      FUZZ_CHECK(tap.unfinished_line_bytes() <= SseTapStream::kMaxLineTail, "{} bytes of an unfinished line kept",
                 tap.unfinished_line_bytes());
    };
    for (;;) {
      if (passed < chunks.size() && chunks[passed].ask_ready) {
        std::optional<StreamItem> ready = co_await tap.chunk_if_ready();
        if (ready) {
          FUZZ_CHECK(ready->kind == StreamItem::Kind::chunk, "chunk_if_ready() gave something else than a chunk");
          check_chunk(*ready);
          continue;
        }
      }
      StreamItem item = co_await tap.next();
      if (item.kind == StreamItem::Kind::chunk) {
        check_chunk(item);
        continue;
      }
      FUZZ_CHECK(passed == chunks.size(), "the stream ended after {} of {} chunks", passed, chunks.size());
      FUZZ_CHECK(item.kind == (options.fails ? StreamItem::Kind::error : StreamItem::Kind::end),
                 "the upstream's {} was not handed on", options.fails ? "failure" : "end");
      break;
    }
  };
  asio::co_spawn(io, consume(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.restart();
  io.run();
  return stats->stats;
}

std::vector<Chunk> cut(std::string_view stream, std::minstd_rand& random) {
  // Chunk sizes of every scale: single bytes, a few bytes, a network packet, past the bound;
  // and cuts in the last bytes before a line feed, where a line's end meets the bound. Single
  // bytes only for short streams, which keeps a run over long lines fast.
  enum Scale { kByte, kFew, kPacket, kPastBound, kBeforeFeed };
  const int scales = stream.size() <= 16384 ? 5 : 3;
  std::vector<Chunk> chunks;
  size_t at = 0;
  while (at < stream.size()) {
    size_t size = 0;
    switch (static_cast<Scale>(random() % scales + (scales == 5 ? 0 : 2))) {
      case kByte: size = 1; break;
      case kFew: size = 1 + random() % 8; break;
      case kPacket: size = 1 + random() % 1500; break;
      case kPastBound: size = 1 + random() % (SseTapStream::kMaxLineTail + 4096); break;
      case kBeforeFeed: {
        size_t feed = stream.find('\n', at);
        size_t back = random() % 70;
        size = feed == std::string_view::npos || feed < at + back + 1 ? 1 + random() % 64 : feed - at - back;
        break;
      }
    }
    size = std::min(size, stream.size() - at);
    unsigned bits = static_cast<unsigned>(random());
    chunks.push_back({std::string(stream.substr(at, size)), (bits & 1) != 0, (bits & 2) != 0});
    at += size;
  }
  return chunks;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every log line is formatted as in production, then dropped.
  quillmar::log::install(*quillmar::log::parse_filter("trace"), [](std::string_view, quillmar::log::Level,
                                                                   std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kControlBytes) return -1;
  const uint8_t flags = data[0];
  const uint32_t seed = uint32_t(data[1]) | uint32_t(data[2]) << 8 | uint32_t(data[3]) << 16 | uint32_t(data[4]) << 24;
  std::string_view given(reinterpret_cast<const char*>(data) + kControlBytes, size - kControlBytes);
  if (given.empty()) return -1;

  std::string stream;
  if (flags & 8) {
    size_t runs = 0;
    for (char c : given) {
      if (c == '\xff' && runs < kMaxRuns) {
        stream.append(kRun, 'x');
        ++runs;
      } else {
        stream.push_back(c);
      }
    }
  } else {
    stream.assign(given);
  }

  Options options{(flags & 1) != 0, (flags & 2) ? std::optional<std::string>("profile") : std::nullopt,
                  (flags & 4) != 0};
  const Stats whole = run({{stream, false, false}}, options);
  std::minstd_rand random(seed);
  for (int plan = 0; plan < 2; ++plan) {
    std::vector<Chunk> chunks = cut(stream, random);
    const Stats cut_up = run(chunks, options);
    FUZZ_CHECK(cut_up == whole,
               "cut into {} chunks the stream counted {}+{} remote and {}+{} local tokens, {} failures; "
               "as one chunk {}+{} remote and {}+{} local, {} failures",
               chunks.size(), cut_up.remote_stream_input_tokens, cut_up.remote_stream_output_tokens,
               cut_up.llm_stream_input_tokens, cut_up.llm_stream_output_tokens, cut_up.stream_mid_errors,
               whole.remote_stream_input_tokens, whole.remote_stream_output_tokens, whole.llm_stream_input_tokens,
               whole.llm_stream_output_tokens, whole.stream_mid_errors);
  }
  return 0;
}
