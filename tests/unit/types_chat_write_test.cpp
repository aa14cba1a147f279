#include "types/chat.hpp"
#include "types/json_text.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace quillmar::types {
namespace {

// Reads `body` and writes it back.
std::string rewrite(std::string body) {
  auto result = parse_chat_completion_request(body);
  EXPECT_TRUE(result.ok()) << body << "\n" << (result.ok() ? "" : result.error().message);
  return result.ok() ? to_json(result.value()) : std::string();
}

constexpr const char* kHead = R"({"model":"m","messages":[{"role":"user","content":"hi"}])";

TEST(WriteRequest, MembersInDeclaredOrderThenRetainedOnes) {
  // Input in scrambled order, with members that nested records do not name.
  const std::string in = R"({
    "user": "u", "stop": ["x"], "tool_choice": "auto", "response_format": {"type": "json_object"},
    "tools": [{"function": {"parameters": {"type": "object", "properties": {}}, "description": "d", "name": "f",
                            "strict": true}, "type": "function", "extra": 1}],
    "stream_options": {"include_usage": true, "other": 1}, "stream": true, "max_tokens": 10, "top_p": 0.5,
    "temperature": 0.7, "seed": 42,
    "messages": [
      {"content": "hi", "role": "user", "cache_control": {"type": "ephemeral"}, "name": "n"},
      {"role": "assistant", "content": [{"text": "t", "type": "text", "cache_control": {}}],
       "tool_calls": [{"type": "function", "id": "c1", "function": {"arguments": "{}", "name": "f", "x": 1}, "y": 2}]},
      {"tool_call_id": "c1", "role": "tool", "content": [
        {"type": "image_url", "image_url": {"detail": "low", "url": "u", "z": 0}}]}
    ],
    "model": "m"
  })";
  const std::string expected =
      R"({"model":"m","messages":[)"
      R"({"role":"user","content":"hi","name":"n","cache_control":{"type":"ephemeral"}},)"
      R"({"role":"assistant","content":[{"type":"text","text":"t"}],)"
      R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]},)"
      R"({"role":"tool","content":[{"type":"image_url","image_url":{"url":"u","detail":"low"}}],"tool_call_id":"c1"}],)"
      R"("temperature":0.7,"top_p":0.5,"max_tokens":10,"stream":true,"stream_options":{"include_usage":true},)"
      R"("tools":[{"type":"function","function":{"name":"f","description":"d",)"
      R"("parameters":{"properties":{},"type":"object"}}}],)"
      R"("tool_choice":"auto","stop":["x"],)"
      R"("response_format":{"type":"json_object"},"seed":42,"user":"u"})";
  EXPECT_EQ(rewrite(in), expected);
}

TEST(WriteRequest, MinimalRequestLeavesOptionalMembersOut) {
  EXPECT_EQ(rewrite(std::string(kHead) + R"(,"temperature":null,"stop":null,"stream":null})"),
            std::string(kHead) + "}");
  EXPECT_EQ(rewrite(R"({"model":"m","messages":[]})"), R"({"model":"m","messages":[]})");
}

TEST(WriteRequest, RetainedValuesInCanonicalForm) {
  struct Case {
    std::string value;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"1e3", "1000.0"},
      {"1E3", "1000.0"},
      {"2.0", "2.0"},
      {"0.1", "0.1"},
      {"-1.5e-7", "-1.5e-7"},
      {"1e300", "1e300"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e16"},
      {"12.5e1", "125.0"},
      {"0.000012", "0.000012"},
      {"0.0000012", "1.2e-6"},
      {"5e-324", "5e-324"},
      {"-0.0", "-0.0"},
      {"123", "123"},
      {"-42", "-42"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"123456789012345678901234567890", "1.2345678901234568e29"},
      {"true", "true"},
      {"null", "null"},
      {R"("a\u00e9\n\"\\\/")", R"("aé\n\"\\/")"},
      {R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":null}})", R"({"a":{"c":null,"d":[{"y":2,"z":1}]},"b":1})"},
      {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
      {R"({"B":1,"a":2,"_":3,"é":4})", R"({"B":1,"_":3,"a":2,"é":4})"},
      {R"([3,{"k":[]},"s",[{}]])", R"([3,{"k":[]},"s",[{}]])"},
  };
  for (const auto& c : cases) {
    const std::string body = std::string(kHead) + R"(,"v":)" + c.value + "}";
    EXPECT_EQ(rewrite(body), std::string(kHead) + R"(,"v":)" + c.written + "}") << c.value;
    auto direct = JsonValue::parse(c.value);
    ASSERT_TRUE(direct) << c.value;
    EXPECT_EQ(direct->json(), c.written);
  }
  EXPECT_FALSE(JsonValue::parse("{"));
  EXPECT_FALSE(JsonValue::parse("1e400"));
}

TEST(WriteRequest, SamplingNumbersAsShortest32BitFloats) {
  struct Case {
    std::string value;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"0.7", "0.7"},
      {"0.123456789", "0.12345679"},
      {"1", "1.0"},
      {"1.0", "1.0"},
      {"0", "0.0"},
      {"2", "2.0"},
      {"0.1", "0.1"},
      {"1e-8", "1e-8"},
      {"3.4028235e38", "3.4028235e38"},
      {"100000", "100000.0"},
      {"1e12", "1000000000000.0"},
      {"1e13", "1e13"},
      {"-2.5", "-2.5"},
      {"18446744073709551616", "1.8446744e19"},
  };
  for (const auto& c : cases) {
    const std::string body = std::string(kHead) + R"(,"temperature":)" + c.value + R"(,"top_p":)" + c.value + "}";
    EXPECT_EQ(rewrite(body), std::string(kHead) + R"(,"temperature":)" + c.written + R"(,"top_p":)" + c.written + "}")
        << c.value;
  }
}

TEST(WriteRequest, AssistantWithoutContentKeepsNullOrAbsence) {
  const std::string calls = R"("tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}])";
  const std::string null_in = R"({"model":"m","messages":[{)" + calls + R"(,"content":null,"role":"assistant"}]})";
  EXPECT_EQ(rewrite(null_in), R"({"model":"m","messages":[{"role":"assistant","content":null,)" + calls + "}]}");
  const std::string absent_in = R"({"model":"m","messages":[{"role":"assistant",)" + calls + "}]}";
  EXPECT_EQ(rewrite(absent_in), absent_in);
}

TEST(WriteRequest, ToolChoiceObjectKeepsOnlyTypeAndFunctionName) {
  EXPECT_EQ(rewrite(std::string(kHead) + R"(,"tool_choice":{"function":{"name":"f","x":1},"type":"function","y":2}})"),
            std::string(kHead) + R"(,"tool_choice":{"type":"function","function":{"name":"f"}}})");
  EXPECT_EQ(rewrite(std::string(kHead) + R"(,"tool_choice":"whatever"})"),
            std::string(kHead) + R"(,"tool_choice":"whatever"})");
}

TEST(WriteRequest, StringsEscapedOnlyWhereJsonRequires) {
  // Long enough to cross several eight-byte blocks, with escapes at block edges and inside.
  std::string text = std::string(7, 'a') + "\"" + std::string(16, 'b') + "\\" + "\x01\x1f" + "é€😀\x7f" +
                     std::string(9, 'c') + "\n\t\r\b\f" + "</script>";
  ChatCompletionRequest request;
  request.model = "m";
  ChatMessage message;
  message.role = MessageRole::System;
  message.content = MessageContent(text);
  request.messages.push_back(message);
  const std::string written = to_json(request);
  const std::string expected_text = std::string(7, 'a') + "\\\"" + std::string(16, 'b') + "\\\\" +
                                    "\\u0001\\u001f" + "é€😀\x7f" + std::string(9, 'c') + "\\n\\t\\r\\b\\f" +
                                    "</script>";
  EXPECT_EQ(written, R"({"model":"m","messages":[{"role":"system","content":")" + expected_text + "\"}]}");
  // And it reads back to the same text.
  std::string again = written;
  auto back = parse_chat_completion_request(again);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->messages[0].text_content(), text);
}

// The plain way to escape, one byte at a time, to check the block-wise escaper against.
std::string one_at_a_time(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c < 0x20) {
      char u[7];
      std::snprintf(u, sizeof u, "\\u%04x", c);
      out += u;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

TEST(WriteRequest, EveryByteValueAtEveryBlockOffsetEscapedLikeOneByteAtATime) {
  for (int byte = 0; byte < 256; ++byte) {
    for (size_t at = 0; at < 20; ++at) {
      // A second escape right behind the first, and one near the end, to test runs too.
      std::string s(23, 'a');
      s[at] = static_cast<char>(byte);
      s[at + 1] = '"';
      s[22] = '\x7f';
      json::Sink sink(1);  // smaller than the text: the sink grows on the way
      sink.string(s);
      ASSERT_EQ(sink.take(), one_at_a_time(s)) << "byte " << byte << " at " << at;
    }
  }
}

TEST(WriteRequest, LongTextsOfMixedBytesEscapedLikeOneByteAtATime) {
  uint32_t state = 12345;
  for (size_t length : {511u, 512u, 513u, 5000u}) {
    std::string s;
    for (size_t i = 0; i < length; ++i) {
      state = state * 1664525u + 1013904223u;
      // Mostly plain text, with quotes, backslashes, control bytes and UTF-8 mixed in.
      static constexpr char kBytes[] = "abcdefgh \"\\\n\t\x01\xc3\xa9xyz";
      s += kBytes[(state >> 24) % (sizeof kBytes - 1)];
    }
    json::Sink sink(length);
    sink.string(s);
    EXPECT_EQ(sink.take(), one_at_a_time(s)) << length;
  }
}

TEST(WriteRequest, BuiltRequestAndCopiesWriteTheSame) {
  ChatCompletionRequest request;
  request.model = "local";
  ChatMessage message;
  message.role = MessageRole::User;
  message.content = MessageContent(std::string("hi"));
  request.messages = {message};
  request.stream = true;
  request.stream_options = StreamOptions{true};
  request.max_tokens = 0;
  request.extra["n"] = *JsonValue::parse("2");
  const std::string expected =
      R"({"model":"local","messages":[{"role":"user","content":"hi"}],"max_tokens":0,"stream":true,)"
      R"("stream_options":{"include_usage":true},"n":2})";
  EXPECT_EQ(to_json(request), expected);
  ChatCompletionRequest copy = request;
  copy.model = "other";
  EXPECT_EQ(to_json(request), expected);
  EXPECT_NE(to_json(copy), expected);
}

TEST(WriteRequest, WrittenRequestReadsBackToTheSameText) {
  const std::string in = R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a\u0000b"},)"
                         R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]}],)"
                         R"("temperature":1.25,"tools":[{"type":"function","function":{"name":"f","description":"",)"
                         R"("parameters":[1,2.5,"x"]}}],"stop":[],"logit_bias":{"50256":-100}})";
  const std::string once = rewrite(in);
  EXPECT_EQ(rewrite(once), once);
  EXPECT_NE(once.find(R"("text":"a\u0000b")"), std::string::npos);
}

}  // namespace
}  // namespace quillmar::types
