// Keyword classification of a coding agent's conversation whose newest user message is about
// 100 KB (a pasted log or source file), against the obvious way of doing the same search: copy
// the text lower-cased and look for each keyword with std::string::find, rule by rule.
#include "intent/fast_classifier.hpp"
#include "types/chat.hpp"
#include "types/intent.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using quillmar::intent::FastClassifier;
using quillmar::types::ChatMessage;
using quillmar::types::Intent;
using quillmar::types::MessageRole;

// The classifier's keyword table, rule by rule in its order of precedence.
const std::vector<std::pair<Intent, std::vector<std::string_view>>> kRules = {
    {Intent::Shell,
     {"list the", "show files", "ls ", "dir ", "find ", "grep ", "count files", "how many", "search for", "look for",
      "run ", "execute ", "build", "compile", "test"}},
    {Intent::Meta, {"who are you", "what are you", "about you", "your name", "your capabilities", "limitations"}},
    {Intent::SimpleCode,
     {"fix ", "error in", "syntax", "regex", "how do i ", "what is the ", "what does", "help me ", "one-liner",
      "shorten", "simplify"}},
    {Intent::Debug,
     {"error", "exception", "stack trace", "crash", "bug", "failed to", "not working", "why is it", "debug"}},
    {Intent::Vision,
     {"screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached", "see the"}},
    {Intent::Review, {"review", "audit", "security", "performance", "analyze", "check ", "assess", "evaluate"}},
    {Intent::Architecture,
     {"design", "refactor", "architecture", "improve", "restructure", "pattern", "new feature", "implement", "plan "}},
    {Intent::Exploration,
     {"how does", "how does this work", "where is", "find where", "understand", "explain", "document",
      "show me the"}},
};

// Words that hold no keyword, alone or next to each other, in mixed case so that case folding is exercised.
constexpr std::string_view kAsciiWords[] = {
    "The",     "value",  "returned", "by",      "parse_header()", "is",       "moved",   "into",    "the",
    "Buffer",  "before", "writing",  "it",      "out;",           "const",    "auto&",   "offset",  "=",
    "chunk",   "size",   "+",        "1;",      "Request",        "context",  "holds",   "a",       "socket",
    "and",     "queue",  "of",       "pending", "replies.",       "STREAM",   "closed",  "when",    "upstream",
    "sends",   "FIN",    "(0x1)",    "{",       "}",              "std::vector<int>", "tokens", "usage", "model",
    "timeout", "after",  "30s",      "retrying", "with",          "jitter",   "lock",    "mutex",   "worker",
    "thread",  "pool",   "ready.",   "Header",  "name",           "decoded",  "as",      "UTF-8",   "bytes",
    "//",      "keep",   "alive",    "idle",    "connection",     "reused",   "for",     "next",    "call.",
};

// Cyrillic, German and Japanese words: the text a classifier sees from users who do not write English.
constexpr std::string_view kOtherWords[] = {
    "Значение", "возвращается", "из",     "функции",  "и",        "записывается", "в",       "буфер",
    "перед",    "отправкой",    "Поток",  "закрыт",   "когда",    "сервер",       "ответил", "größer",
    "Übergabe", "Länge",        "ändern", "Schlüssel", "読み込み", "文字列",       "データ",  "接続",
    "再試行",   "ソケット",     "size",   "offset",   "=",        "{",            "}",       "0x1F;",
};

template <size_t N>
std::string prose(const std::string_view (&words)[N], size_t bytes, uint32_t seed) {
  std::string text;
  text.reserve(bytes + 64);
  uint32_t state = seed;
  size_t line = 0;
  while (text.size() < bytes) {
    state = state * 1664525u + 1013904223u;
    text += words[(state >> 8) % N];
    text += (++line % 12 == 0) ? '\n' : ' ';
  }
  return text;
}

std::string lower_copy(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// The reference: lower-case copy, then each keyword of each rule in order until one is found.
Intent naive_classify(const std::vector<ChatMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != MessageRole::User) continue;
    const std::string lower = lower_copy(it->text_content());
    for (const auto& [intent, keywords] : kRules) {
      for (std::string_view keyword : keywords) {
        if (lower.find(keyword) != std::string::npos) return intent;
      }
    }
    return Intent::Unknown;
  }
  return Intent::Unknown;
}

ChatMessage message(MessageRole role, std::string text) {
  ChatMessage m;
  m.role = role;
  m.content = quillmar::types::MessageContent(std::move(text));
  return m;
}

enum Case : int64_t { kNoKeyword = 0, kKeywordAtEnd = 1, kNonAscii = 2 };

struct Conversation {
  std::vector<ChatMessage> messages;
  Intent expected;
  size_t last_user_bytes;
};

// A short agent exchange, then a user message of about 100 KB whose content depends on the case.
Conversation conversation(int64_t which) {
  constexpr size_t kBytes = 100 << 10;
  std::string last;
  Intent expected = Intent::Unknown;
  switch (which) {
    case kNoKeyword: last = prose(kAsciiWords, kBytes, 7); break;
    case kKeywordAtEnd:
      // "crash" is a Debug keyword: no rule before it matches, so the whole text is read.
      last = prose(kAsciiWords, kBytes, 7) + "\nWhy does it Crash here?";
      expected = Intent::Debug;
      break;
    default: last = prose(kOtherWords, kBytes, 11); break;
  }
  Conversation c;
  c.messages.push_back(message(MessageRole::System, "You are a careful coding assistant."));
  for (int turn = 0; turn < 4; ++turn) {
    c.messages.push_back(message(MessageRole::User, prose(kAsciiWords, 2000, 100 + turn)));
    c.messages.push_back(message(MessageRole::Assistant, prose(kAsciiWords, 3000, 200 + turn)));
    c.messages.push_back(message(MessageRole::Tool, prose(kAsciiWords, 8000, 300 + turn)));
  }
  c.last_user_bytes = last.size();
  c.messages.push_back(message(MessageRole::User, std::move(last)));
  c.expected = expected;
  return c;
}

// Both classifiers must agree with the case's intent, or the figures would compare different work.
bool check(benchmark::State& state, const Conversation& c) {
  if (FastClassifier::classify_fast(c.messages).intent != c.expected || naive_classify(c.messages) != c.expected) {
    state.SkipWithError("generated conversation does not classify as intended");
    return false;
  }
  state.SetLabel(state.range(0) == kNoKeyword      ? "no keyword"
                 : state.range(0) == kKeywordAtEnd ? "keyword at end"
                                                   : "non-ASCII, no keyword");
  return true;
}

void finish(benchmark::State& state, const Conversation& c) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.last_user_bytes));
}

void BM_ClassifyFast(benchmark::State& state) {
  const Conversation c = conversation(state.range(0));
  if (!check(state, c)) return;
  for (auto _ : state) {
    auto result = FastClassifier::classify_fast(c.messages);
    benchmark::DoNotOptimize(result.intent);
  }
  finish(state, c);
}

void BM_ReferenceLowerFind(benchmark::State& state) {
  const Conversation c = conversation(state.range(0));
  if (!check(state, c)) return;
  for (auto _ : state) {
    Intent intent = naive_classify(c.messages);
    benchmark::DoNotOptimize(intent);
  }
  finish(state, c);
}

// Only the lower-case copy of the newest user message: the floor of any copy-then-search approach.
void BM_ReferenceLowerCopyOnly(benchmark::State& state) {
  const Conversation c = conversation(state.range(0));
  if (!check(state, c)) return;
  const ChatMessage& last = c.messages.back();
  for (auto _ : state) {
    std::string lower = lower_copy(last.text_content());
    benchmark::DoNotOptimize(lower.data());
  }
  finish(state, c);
}

// Only the copy that ChatMessage::text_content() makes of the newest user message, which
// classify_fast reads: the part of its time spent before the scan starts.
void BM_ReferenceTextContentCopy(benchmark::State& state) {
  const Conversation c = conversation(state.range(0));
  if (!check(state, c)) return;
  const ChatMessage& last = c.messages.back();
  for (auto _ : state) {
    std::string text = last.text_content();
    benchmark::DoNotOptimize(text.data());
  }
  finish(state, c);
}

BENCHMARK(BM_ClassifyFast)->DenseRange(kNoKeyword, kNonAscii)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReferenceLowerFind)->DenseRange(kNoKeyword, kNonAscii)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReferenceLowerCopyOnly)->DenseRange(kNoKeyword, kNonAscii)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReferenceTextContentCopy)->Arg(kNoKeyword)->Unit(benchmark::kMicrosecond);

}  // namespace
