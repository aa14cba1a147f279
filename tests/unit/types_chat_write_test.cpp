/*
 * Checks how chat completion requests are written as JSON. Most tests send a body through rewrite,
 * which parses it and writes it back, and compare the text with what the writer should give:
 * members named by the records first, in a fixed order, then the others in the client's order.
 * Others drive json::Sink against a plain byte-by-byte escaper, or JsonMap and JsonValue directly.
 * The test on realistic bodies compares values instead of text, then walks the parsed input and
 * output side by side with expect_clients_order, which takes the writer's order from
 * named_members.
 */
#include "types/chat.hpp"
#include "types/json_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace quillmar::types {
namespace {

// Reads `body` and writes it back.
std::string rewrite(std::string body) {
  auto result = parse_chat_completion_request(body);
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void. A body that fails to
  // parse is reported here with the parser's message.
  EXPECT_TRUE(result.ok()) << body << "\n" << (result.ok() ? "" : result.error().message);
  // A failed parse gives an empty string, which no written request equals, so the caller's
  // comparison fails as well instead of reading a missing value.
  return result.ok() ? to_json(result.value()) : std::string();
}

// The closing brace is left off on purpose: tests append further members, each starting with a
// comma, and then "}".
constexpr const char* kHead = R"({"model":"m","messages":[{"role":"user","content":"hi"}])";

// Both orders are checked at each nesting level. At the top, user, response_format and seed are
// not named by the record, so they follow stop in the order the input gave them, although user
// came first in the input. Inside the tool function, strict comes first in neither group: it lands
// after name, description and parameters.
TEST(WriteRequest, MembersInDeclaredOrderThenKeptOnesInTheClientsOrder) {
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
      R"({"role":"assistant","content":[{"type":"text","text":"t","cache_control":{}}],)"
      R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}","x":1},"y":2}]},)"
      R"({"role":"tool","content":[{"type":"image_url","image_url":{"url":"u","detail":"low","z":0}}],)"
      R"("tool_call_id":"c1"}],)"
      R"("temperature":0.7,"top_p":0.5,"max_tokens":10,"stream":true,"stream_options":{"include_usage":true,"other":1},)"
      R"("tools":[{"type":"function","function":{"name":"f","description":"d",)"
      R"("parameters":{"type":"object","properties":{}},"strict":true},"extra":1}],)"
      R"("tool_choice":"auto","stop":["x"],)"
      R"("user":"u","response_format":{"type":"json_object"},"seed":42})";
  // The comparison is of exact text, so it also pins down that no spaces or line breaks of the
  // input survive.
  EXPECT_EQ(rewrite(in), expected);
}

TEST(WriteRequest, MinimalRequestLeavesOptionalMembersOut) {
  // An explicit null for these three counts as not given, so nothing is written for it. The
  // content of an assistant message differs: there null and absence stay apart.
  EXPECT_EQ(rewrite(std::string(kHead) + R"(,"temperature":null,"stop":null,"stream":null})"),
            std::string(kHead) + "}");
  // An empty messages array is a value, not an absence, and has to be written.
  EXPECT_EQ(rewrite(R"({"model":"m","messages":[]})"), R"({"model":"m","messages":[]})");
}

// Values of members that no record names are kept as parsed values, not as source text, so the
// spelling of numbers and escapes may change while order and meaning stay.
TEST(WriteRequest, KeptValuesInTheClientsOrderWithTheNumberRules) {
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
      {R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":null}})", R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":null}})"},
      {R"({"é":4,"_":3,"a":2,"B":1})", R"({"é":4,"_":3,"a":2,"B":1})"},
      // A repeated name: one member, in the place of the first, with the last value.
      {R"({"b":1,"a":2,"b":3})", R"({"b":3,"a":2})"},
      {R"({"b":1,"a":2,"b":3,"a":{"x":0,"x":[1,{"y":1,"y":2}]},"b":4})", R"({"b":4,"a":{"x":[1,{"y":2}]}})"},
      {R"({"k":1,"k":1})", R"({"k":1})"},
      {R"([3,{"k":[]},"s",[{}]])", R"([3,{"k":[]},"s",[{}]])"},
  };
  for (const auto& c : cases) {
    // The value goes in under a name the request does not know, which makes it a kept member.
    const std::string body = std::string(kHead) + R"(,"v":)" + c.value + "}";
    EXPECT_EQ(rewrite(body), std::string(kHead) + R"(,"v":)" + c.written + "}") << c.value;
    // The same value parsed alone has to give the same text, so the rules hold outside a request
    // too.
    auto direct = JsonValue::parse(c.value);
    // ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(direct) << c.value;
    EXPECT_EQ(direct->json(), c.written);
  }
  EXPECT_FALSE(JsonValue::parse("{"));
  // 1e400 is valid JSON grammar but lies beyond the range of a double; it is refused rather than
  // turned into infinity.
  EXPECT_FALSE(JsonValue::parse("1e400"));
}

// temperature and top_p are written with the fewest digits that identify a 32-bit float, unlike
// kept numbers, which are doubles or integers. So 0.123456789 comes back as 0.12345679.
TEST(WriteRequest, SamplingNumbersAsShortest32BitFloats) {
  struct Case {
    std::string value;
    std::string written;
  };
  // A whole number gains ".0" here, 1 becoming 1.0, where a kept 123 stays as it is. The exponent
  // also starts earlier than for doubles: 1e12 is written out and 1e13 is not. The table includes
  // -2.5 and the largest float, 3.4028235e38, so the parser must not limit the range of these two
  // members.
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

// A null content and a missing one are different messages to the writer, so the record has to
// remember which of them the client sent.
TEST(WriteRequest, AssistantWithoutContentKeepsNullOrAbsence) {
  const std::string calls = R"("tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}])";
  // The members stand in the reverse of the writer's order, so this also shows that a null content
  // takes its place between role and tool_calls.
  const std::string null_in = R"({"model":"m","messages":[{)" + calls + R"(,"content":null,"role":"assistant"}]})";
  EXPECT_EQ(rewrite(null_in), R"({"model":"m","messages":[{"role":"assistant","content":null,)" + calls + "}]}");
  const std::string absent_in = R"({"model":"m","messages":[{"role":"assistant",)" + calls + "}]}";
  // This input is already in the writer's order, so it serves as its own expected output.
  EXPECT_EQ(rewrite(absent_in), absent_in);
}

// An object of type function is rebuilt with type and function first, and members such as x and y
// follow at their own level. A plain string is passed on unchanged, even one like "whatever" that
// is no known mode.
TEST(WriteRequest, ToolChoiceObjectKeepsItsUnnamedMembers) {
  EXPECT_EQ(rewrite(std::string(kHead) + R"(,"tool_choice":{"function":{"name":"f","x":1},"type":"function","y":2}})"),
            std::string(kHead) + R"(,"tool_choice":{"type":"function","function":{"name":"f","x":1},"y":2}})");
  EXPECT_EQ(rewrite(std::string(kHead) + R"(,"tool_choice":"whatever"})"),
            std::string(kHead) + R"(,"tool_choice":"whatever"})");
}

// With seven letters in front, the quote is the last byte of the first eight-byte block; sixteen
// more letters put the backslash at index 24, the first byte of the fourth block. The two control
// bytes after it fall inside that block. UTF-8 text, 0x7f and the slash in the closing tag must
// come through unescaped.
TEST(WriteRequest, StringsEscapedOnlyWhereJsonRequires) {
  // Long enough to cross several eight-byte blocks, with escapes at block edges and inside.
  std::string text = std::string(7, 'a') + "\"" + std::string(16, 'b') + "\\" + "\x01\x1f" + "é€😀\x7f" +
                     std::string(9, 'c') + "\n\t\r\b\f" + "</script>";
  // The request is built by hand, so the raw bytes reach the writer without passing through the
  // parser first.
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
  // The result includes the surrounding quotes, as the text taken from the sink does.
  std::string out = "\"";
  // The byte has to be unsigned. Where char is signed, the bytes of a UTF-8 sequence would be
  // negative, pass the test for less than 0x20 and be escaped as control characters.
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
      // Room for the backslash, the u, four digits and the terminating zero.
      char u[7];
      std::snprintf(u, sizeof u, "\\u%04x", c);
      out += u;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The inputs are arbitrary bytes and often not valid UTF-8. That is fine here, because the sink is
// only compared with the reference, which copies bytes from 0x80 up unchanged.
TEST(WriteRequest, EveryByteValueAtEveryBlockOffsetEscapedLikeOneByteAtATime) {
  // Short texts are written a byte at a time; from two blocks on, a block at a time.
  for (size_t length : {23u, 70u}) {
    // An int counter, because an unsigned char could never reach 256 and the loop would not end.
    for (int byte = 0; byte < 256; ++byte) {
      // The bound keeps the three special bytes apart: for length 23, at stops at 20, the quote
      // goes to 21 and the last byte is 22.
      for (size_t at = 0; at + 2 < length; ++at) {
        // A second escape right behind the first, and one near the end, to test runs too.
        std::string s(length, 'a');
        s[at] = static_cast<char>(byte);
        s[at + 1] = '"';
        // 0x7f sits just past the printable ASCII range and needs no escape, so it catches a check
        // that is one value off.
        s[length - 1] = '\x7f';
        json::Sink sink(1);  // smaller than the text: the sink grows on the way
        sink.string(s);
        // ASSERT stops at the first mismatch; the loops make 22784 comparisons, and one fault
        // could otherwise print thousands of failures.
        ASSERT_EQ(sink.take(), one_at_a_time(s)) << "byte " << byte << " at " << at << " of " << length;
      }
    }
  }
}

TEST(WriteRequest, BlocksOfNothingButEscapesWrittenWhole) {
  // Every byte of a block escaped, six-byte escapes among them: the most a block can grow.
  std::string s;
  // The cycle is a control byte, a quote and a newline, which take six, two and two bytes when
  // written. The 200 bytes hold 67, 67 and 66 of them and so grow to 668, or 670 with the outer
  // quotes.
  for (int i = 0; i < 200; ++i) s += static_cast<char>(i % 3 == 0 ? 0x01 : (i % 3 == 1 ? '"' : '\n'));
  // Even a room of 200, enough for the raw text, is far less than the 670 bytes written, so both
  // sinks have to grow in the middle of the escapes.
  for (size_t room : {1u, 200u}) {
    json::Sink sink(room);
    sink.string(s);
    EXPECT_EQ(sink.take(), one_at_a_time(s)) << room;
  }
}

TEST(WriteRequest, LongTextsOfMixedBytesEscapedLikeOneByteAtATime) {
  // A fixed start makes the text the same on each run, so a failure can be repeated. The state
  // carries on from one length to the next, which gives each length different text.
  uint32_t state = 12345;
  // Lengths on both sides of 512 and one much longer, to cover the edges of a power of two.
  for (size_t length : {511u, 512u, 513u, 5000u}) {
    std::string s;
    for (size_t i = 0; i < length; ++i) {
      // The arithmetic wraps modulo 2^32, which is well defined for unsigned integers.
      state = state * 1664525u + 1013904223u;
      // Mostly plain text, with quotes, backslashes, control bytes and UTF-8 mixed in.
      static constexpr char kBytes[] = "abcdefgh \"\\\n\t\x01\xc3\xa9xyz";
      // The top byte is used because the low bits of such a generator repeat after short periods.
      // Subtracting one keeps the literal's terminating zero out of the choice. The two bytes of
      // the accented letter are drawn separately, so broken UTF-8 occurs and must pass through
      // unchanged.
      s += kBytes[(state >> 24) % (sizeof kBytes - 1)];
    }
    json::Sink sink(length);
    sink.string(s);
    EXPECT_EQ(sink.take(), one_at_a_time(s)) << length;
  }
}

// Writing depends on the fields alone, not on a request having come from the parser, and a copy
// shares no state that a change to it could carry back.
TEST(WriteRequest, BuiltRequestAndCopiesWriteTheSame) {
  ChatCompletionRequest request;
  request.model = "local";
  ChatMessage message;
  message.role = MessageRole::User;
  message.content = MessageContent(std::string("hi"));
  request.messages = {message};
  request.stream = true;
  request.stream_options = StreamOptions{true, {}};
  // Zero is a value that was set, so it is written and not taken for an absent limit.
  request.max_tokens = 0;
  // Members in extra are written after the named ones, as kept members of a parsed body are.
  request.extra.insert_or_assign("n", *JsonValue::parse("2"));
  const std::string expected =
      R"({"model":"local","messages":[{"role":"user","content":"hi"}],"max_tokens":0,"stream":true,)"
      R"("stream_options":{"include_usage":true},"n":2})";
  EXPECT_EQ(to_json(request), expected);
  ChatCompletionRequest copy = request;
  copy.model = "other";
  // The original is written again after its copy was changed; a different text here would mean
  // that the two share their contents.
  EXPECT_EQ(to_json(request), expected);
  EXPECT_NE(to_json(copy), expected);
}

// One pass brings a body into the writer's form, and a second pass must change nothing more.
TEST(WriteRequest, WrittenRequestReadsBackToTheSameText) {
  const std::string in = R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a\u0000b"},)"
                         R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]}],)"
                         R"("temperature":1.25,"tools":[{"type":"function","function":{"name":"f","description":"",)"
                         R"("parameters":[1,2.5,"x"]}}],"stop":[],"logit_bias":{"50256":-100}})";
  const std::string once = rewrite(in);
  EXPECT_EQ(rewrite(once), once);
  // The equality above is not enough: a text cut off at the zero byte would also rewrite to
  // itself. This checks that the byte and the letter after it are still there.
  EXPECT_NE(once.find(R"("text":"a\u0000b")"), std::string::npos);
}

// Each shape a client may send, written in the writer's own order: read and written back, the
// body comes out byte for byte as it went in.
TEST(WriteRequest, EveryAcceptedShapeIsWrittenBackAsItCame) {
  // A new body has to follow the writer's order in its named members, since the comparison is by
  // text; for instance name comes after content in a message. Members such as functions and
  // function_call are not named by the request and go last. Objects of a type no record names,
  // such as a file part, may have any order, and two of them put type at the end to show it.
  const std::vector<std::string> bodies = {
      // Newer roles; an assistant without content, with the legacy function call or a refusal.
      R"({"model":"m","messages":[{"role":"developer","content":"d"},{"role":"user","content":"u"},)"
      R"({"role":"assistant","content":null,"function_call":{"name":"f","arguments":"{}"}},)"
      R"({"role":"function","content":"42","name":"f"},{"role":"assistant","refusal":"no"},{"role":"assistant"},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function",)"
      R"("function":{"name":"f","arguments":"{}"}}]}],)"
      R"("functions":[{"name":"f","parameters":{"type":"object"}}],"function_call":"auto"})",
      // stop in both forms
      R"({"model":"m","messages":[],"stop":"END"})",
      R"({"model":"m","messages":[],"stop":["a","b"]})",
      R"({"model":"m","messages":[],"stop":[]})",
      // Parts: unnamed members of text and image parts, and parts of other types kept whole.
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"t","cache_control":{"type":"ephemeral"}},)"
      R"({"type":"image_url","image_url":{"url":"u","detail":"low","uuid":"x"},"z":1},)"
      R"({"type":"file","file":{"filename":"a.pdf","file_data":"data:application/pdf;base64,JVBERi0="}},)"
      R"({"file":{"file_id":"file-1"},"type":"file"},{"type":"input_audio","input_audio":{"data":"UklGRg==","format":"wav"}},)"
      R"({"type":"hologram","frames":[3,1,2],"meta":{"a":1,"b":2,"a":3}}]}]})",
      // Tool calls: unnamed members of a function call, calls of other types kept whole.
      R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"c1","type":"function",)"
      R"("function":{"name":"f","arguments":"{}","x":1},"index":0},)"
      R"({"type":"custom","id":"c2","custom":{"name":"run","input":"ls -la"}}]}]})",
      // Tools: functions without description or parameters, strict, tools of other types.
      R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"a"}},)"
      R"({"type":"function","function":{"name":"b","description":"d"}},)"
      R"({"type":"function","function":{"name":"c","parameters":null}},)"
      R"({"type":"function","function":{"name":"d","description":"","parameters":{"type":"object","properties":)"
      R"({"z":{"type":"string"},"a":{"type":"integer"}},"required":["z"],"additionalProperties":false},"strict":true},"x":1},)"
      R"({"type":"custom","custom":{"name":"g","format":{"type":"grammar","grammar":{"syntax":"lark","definition":"start: \"a\""}}}},)"
      R"({"custom":{"name":"free"},"type":"custom"},{"type":"web_search_preview"}]})",
      // Tool choice in every form.
      R"({"model":"m","messages":[],"tool_choice":"required"})",
      R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{"name":"f","x":1},"y":2}})",
      R"({"model":"m","messages":[],"tool_choice":{"allowed_tools":{"mode":"auto","tools":[]},"type":"allowed_tools"}})",
      R"({"model":"m","messages":[],"tool_choice":{"type":"custom","custom":{"name":"g"}}})",
      // stream_options with a member it does not name.
      R"({"model":"m","messages":[],"stream":true,"stream_options":{"include_usage":false,"include_obfuscation":false}})",
      // A structured output whose schema asks for the reasoning before the answer.
      R"({"model":"m","messages":[],"response_format":{"type":"json_schema","json_schema":{"name":"a","strict":true,)"
      R"("schema":{"type":"object","properties":{"reasoning":{"type":"string"},"answer":{"type":"string"}},)"
      R"("required":["reasoning","answer"],"additionalProperties":false}}},"reasoning_effort":"low",)"
      R"("max_completion_tokens":100,"parallel_tool_calls":false})",
  };
  for (const auto& body : bodies) {
    // The one body with a repeated name inside a kept part comes back with one member of it.
    const std::string_view twice = R"({"a":1,"b":2,"a":3})";
    const size_t at = body.find(twice);
    // The repeated name is merged into its first place with its last value, and the text around it
    // still has to match byte for byte.
    const std::string expected =
        at == std::string::npos ? body : body.substr(0, at) + R"({"a":3,"b":2})" + body.substr(at + twice.size());
    EXPECT_EQ(rewrite(body), expected);
  }
}

// What each member of a record holds, for following a client's body through the written one.
enum class Shape {
  // Kept marks a value that no record describes; the walk stays with Kept for everything below it.
  // The other values each stand for one record with named members.
  Kept, Request, Message, Part, ImageUrl, Tool, ToolFunction, ToolCall, ToolCallFunction, ToolChoice,
  ToolChoiceFunction, StreamOptions
};

// For a member that holds an array, the shape is that of the elements: messages has the shape
// Message, because the walk hands the shape of an array on to each element.
struct Named {
  std::string name;
  Shape shape;
};

// The members a record names, in the order the writer puts them; none for a kept value or an
// object of a type no record names, whose members keep the client's order throughout.
std::vector<Named> named_members(Shape shape, const std::string& type) {
  // These lists repeat the writer's order by hand. A member newly named in a record has to be
  // added at the same place here, or the walk will expect it among the client's other members. The
  // type matters just for parts, tools, tool calls and tool choices; the other shapes ignore it.
  switch (shape) {
    case Shape::Request:
      return {{"model", Shape::Kept},          {"messages", Shape::Message}, {"temperature", Shape::Kept},
              {"top_p", Shape::Kept},          {"max_tokens", Shape::Kept},  {"stream", Shape::Kept},
              {"stream_options", Shape::StreamOptions}, {"tools", Shape::Tool}, {"tool_choice", Shape::ToolChoice},
              {"stop", Shape::Kept}};
    case Shape::Message:
      // content may also be a string or null; the Part shape then has no effect, as the walk
      // returns at anything that is neither array nor object.
      return {{"role", Shape::Kept}, {"content", Shape::Part}, {"name", Shape::Kept}, {"tool_call_id", Shape::Kept},
              {"tool_calls", Shape::ToolCall}};
    case Shape::Part:
      if (type == "text") return {{"type", Shape::Kept}, {"text", Shape::Kept}};
      if (type == "image_url") return {{"type", Shape::Kept}, {"image_url", Shape::ImageUrl}};
      return {};
    case Shape::ImageUrl: return {{"url", Shape::Kept}, {"detail", Shape::Kept}};
    case Shape::Tool:
      if (type == "function") return {{"type", Shape::Kept}, {"function", Shape::ToolFunction}};
      return {};
    case Shape::ToolFunction: return {{"name", Shape::Kept}, {"description", Shape::Kept}, {"parameters", Shape::Kept}};
    case Shape::ToolCall:
      if (type == "function") return {{"id", Shape::Kept}, {"type", Shape::Kept}, {"function", Shape::ToolCallFunction}};
      return {};
    case Shape::ToolCallFunction: return {{"name", Shape::Kept}, {"arguments", Shape::Kept}};
    case Shape::ToolChoice:
      if (type == "function") return {{"type", Shape::Kept}, {"function", Shape::ToolChoiceFunction}};
      return {};
    case Shape::ToolChoiceFunction: return {{"name", Shape::Kept}};
    case Shape::StreamOptions: return {{"include_usage", Shape::Kept}};
    case Shape::Kept: return {};
  }
  // Each enumerator returns above. This covers a value outside them, for which running off the end
  // would be undefined.
  return {};
}

// Every object of the written body has the named members first, in the writer's order, then the
// others in the client's order; below a kept member the client's order holds at every depth.
void expect_clients_order(const nlohmann::ordered_json& in, const nlohmann::ordered_json& out, Shape shape,
                          const std::string& path) {
  if (in.is_array()) {
    ASSERT_TRUE(out.is_array()) << path;
    // The sizes must agree before out is indexed with positions of in. A failed ASSERT leaves just
    // this call, so the walk goes on with the other branches of the body.
    ASSERT_EQ(in.size(), out.size()) << path;
    for (size_t i = 0; i < in.size(); ++i) {
      expect_clients_order(in[i], out[i], shape, path + "[" + std::to_string(i) + "]");
    }
    return;
  }
  // Numbers, strings and the like have no order to check; the caller compares their values
  // separately.
  if (!in.is_object()) return;
  ASSERT_TRUE(out.is_object()) << path;
  // The type is taken from the client's body. If it is missing or not a string it becomes "",
  // which matches no known type, so such a part or tool counts as kept. Asking contains first is
  // required, because operator[] on a const object must not be given a missing name.
  const std::string type = in.contains("type") && in["type"].is_string() ? in["type"].get<std::string>() : "";
  const std::vector<Named> named = named_members(shape, type);
  // The pointer refers into named and is valid as long as that vector lives, which is to the end
  // of this call.
  auto named_shape = [&](const std::string& key) -> const Named* {
    for (const auto& n : named) {
      if (n.name == key) return &n;
    }
    return nullptr;
  };
  std::vector<std::string> expected;
  for (const auto& n : named) {
    // Presence is looked up in the output, because the writer may leave out a named member that
    // was null. Whether one was lost wrongly is for the comparison of values to find.
    if (out.contains(n.name)) expected.push_back(n.name);
  }
  for (const auto& [key, value] : in.items()) {
    // Other members are taken from the input without such a check, so one that the writer dropped
    // makes the lists differ.
    if (!named_shape(key)) expected.push_back(key);
  }
  std::vector<std::string> written;
  for (const auto& [key, value] : out.items()) written.push_back(key);
  EXPECT_EQ(written, expected) << path;
  for (const auto& [key, value] : in.items()) {
    // A member missing from the output has been dealt with by the comparison of names, and there
    // is nothing to descend into.
    if (!out.contains(key)) continue;
    const Named* n = named_shape(key);
    // A member that is not named goes down as Kept, and since that shape names nothing, the
    // client's order is then required at every depth, even in an object that happens to have the
    // type function.
    expect_clients_order(value, out[key], n ? n->shape : Shape::Kept, path + "." + key);
  }
}

// Bodies shaped like those of real clients, each in its own member order: the official SDK for a
// reasoning model, AI SDK and LangChain structured outputs, a coding agent's tool list, a tool
// loop, the legacy function call, audio, custom tools and pictures.
TEST(WriteRequest, RealRequestsRoundTripToTheSameValueInTheClientsOrder) {
  // These need not be in the writer's order, as they are compared by value and then by order of
  // members. One piece uses the delimiter x for its raw string, because its text contains a
  // parenthesis followed by a quote, which would end a plain one.
  const std::vector<std::string> bodies = {
      R"({"messages":[{"role":"developer","content":"You are terse."},{"role":"user","content":"Plan a trip"}],)"
      R"("model":"o3-mini","reasoning_effort":"high","max_completion_tokens":2000,"store":false})",

      R"({"model":"gpt-5","max_completion_tokens":800,"response_format":{"type":"json_schema","json_schema":)"
      R"({"schema":{"type":"object","properties":{"reasoning":{"type":"string"},"answer":{"type":"string"}},)"
      R"("required":["reasoning","answer"],"additionalProperties":false,"$schema":"http://json-schema.org/draft-07/schema#"},)"
      R"("strict":true,"name":"response","description":"An answer with its reasons"}},)"
      R"("messages":[{"role":"developer","content":"Answer in JSON."},{"role":"user","content":[)"
      R"({"type":"text","text":"Summarise the attached file"},)"
      R"({"type":"file","file":{"filename":"report.pdf","file_data":"data:application/pdf;base64,JVBERi0xLjQK"}}]}],)"
      R"("tools":[{"type":"function","function":{"name":"weather","description":"Weather at a place",)"
      R"("parameters":{"type":"object","properties":{"location":{"type":"string"},"unit":{"enum":["c","f"]}},)"
      R"("required":["location","unit"],"additionalProperties":false},"strict":true}}],)"
      R"("tool_choice":"auto","reasoning_effort":"medium"})",

      R"({"model":"gpt-4o-mini","temperature":0,"stream":false,"n":1,"messages":[{"role":"system","content":"Extract."},)"
      R"({"role":"user","content":"Why is the sky blue?"}],"tools":[{"type":"function","function":{"name":"Answer",)"
      R"("parameters":{"type":"object","properties":{"reasoning":{"type":"string"},"answer":{"type":"string"}},)"
      R"("required":["reasoning","answer"]}}}],"tool_choice":{"type":"function","function":{"name":"Answer"}},)"
      R"("parallel_tool_calls":false})",

      R"({"model":"qwen3-coder-plus","messages":[{"role":"system","content":"You are a coding agent."},)"
      R"({"role":"user","content":[{"type":"text","text":"list the files","cache_control":{"type":"ephemeral"}}]}],)"
      R"("tools":[{"type":"function","function":{"name":"list_directory","description":"Lists a directory",)"
      R"("parameters":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"}}},)"
      R"({"type":"function","function":{"name":"save_memory","description":"Saves a fact"}},)"
      R"({"type":"function","function":{"name":"exit_plan_mode","description":"Leaves plan mode"}}],)"
      R"("stream":true,"stream_options":{"include_usage":true},"temperature":0,"top_p":1,)"
      R"("metadata":{"sessionId":"s-1","promptId":"p-1"}})",

      R"({"model":"gpt-4.1","messages":[{"role":"user","content":"Weather in Paris?"},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":)"
      R"({"name":"weather","arguments":"{\"location\":\"Paris\"}"}}]},)"
      R"({"role":"tool","tool_call_id":"call_1","content":"{\"temp\":21}"},)"
      R"({"role":"assistant","refusal":null,"content":"It is 21 degrees."},{"role":"user","content":"Thanks"}],)"
      R"("tools":[{"type":"function","function":{"name":"weather","parameters":{"type":"object","properties":)"
      R"({"location":{"type":"string"}}}}}],"parallel_tool_calls":true,"user":"u-42"})",

      R"({"model":"gpt-3.5-turbo-0613","functions":[{"name":"get_time","parameters":{"type":"object","properties":{}}}],)"
      R"("function_call":{"name":"get_time"},"messages":[{"role":"user","content":"What time is it?"},)"
      R"({"role":"assistant","content":null,"function_call":{"name":"get_time","arguments":"{}"}},)"
      R"({"role":"function","name":"get_time","content":"12:00"}]})",

      R"({"model":"gpt-4o-audio-preview","modalities":["text","audio"],"audio":{"voice":"alloy","format":"wav"},)"
      R"("messages":[{"role":"user","content":[{"type":"text","text":"Transcribe this"},)"
      R"({"type":"input_audio","input_audio":{"data":"UklGRiQAAABXQVZF","format":"wav"}}]}],)"
      R"("stop":"\n\nHuman:","logit_bias":{"50256":-100,"198":5},"seed":7,"frequency_penalty":0.5e0})",

      R"({"model":"gpt-5","messages":[{"role":"developer","content":"Use the tools."},{"role":"user","content":"run it"},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_9","type":"custom","custom":)"
      R"x({"name":"code_exec","input":"print(1)"}}]},{"role":"tool","tool_call_id":"call_9","content":"1"}],)x"
      R"("tools":[{"type":"custom","custom":{"name":"code_exec","description":"Runs Python","format":)"
      R"({"type":"grammar","grammar":{"syntax":"lark","definition":"start: /.+/"}}}},)"
      R"({"type":"function","function":{"name":"noop","strict":true,"parameters":{"type":"object","properties":{},)"
      R"("additionalProperties":false}}}],"tool_choice":{"type":"allowed_tools","allowed_tools":{"mode":"required",)"
      R"("tools":[{"type":"custom","custom":{"name":"code_exec"}}]}},"verbosity":"low","reasoning_effort":"minimal"})",

      R"({"model":"gpt-4o","messages":[{"role":"user","content":[{"type":"image_url","image_url":)"
      R"({"detail":"high","url":"https://example.com/a.png"}},{"text":"What is this?","type":"text"}]}],)"
      R"("prediction":{"type":"content","content":"x"},"web_search_options":{"search_context_size":"low",)"
      R"("user_location":{"type":"approximate","approximate":{"country":"FR","city":"Paris"}}},)"
      R"("metadata":{"z":"1","a":"2","z":"3"},"stream_options":{"include_obfuscation":false,"include_usage":true},)"
      R"("stream":true})",
  };
  for (const auto& body : bodies) {
    const std::string written = rewrite(body);
    // Empty means that the body was refused, and parsing an empty text below would throw.
    ASSERT_FALSE(written.empty()) << body;
    // nlohmann::json sorts members by name, so this comparison ignores order. It also compares
    // numbers by value, which lets a temperature of 0 match the written 0.0.
    EXPECT_EQ(nlohmann::json::parse(written), nlohmann::json::parse(body)) << body << "\n" << written;
    // ordered_json keeps members in the order they were read, which the walk relies on.
    expect_clients_order(nlohmann::ordered_json::parse(body), nlohmann::ordered_json::parse(written), Shape::Request,
                         "");
  }
}

TEST(JsonMap, OneMemberPerNameInTheClientsOrder) {
  JsonMap map;
  map.insert_or_assign("b", *JsonValue::parse("1"));
  map.insert_or_assign("a", *JsonValue::parse("2"));
  // Assigning to a name already present replaces the value and leaves the member where it is, so b
  // stays in front of a with the value 3.
  map.insert_or_assign("b", *JsonValue::parse("3"));
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin()->first, "b");
  EXPECT_EQ(map.at("b").json(), "3");
  EXPECT_FALSE(map.find("c"));
  EXPECT_THROW(map.at("c"), std::out_of_range);
  EXPECT_TRUE(map.erase("b"));
  // erase tells whether there was a member to remove, so the second call gives false.
  EXPECT_FALSE(map.erase("b"));
  EXPECT_EQ(map.begin()->first, "a");

  // Objects on both sides of the size where the check turns from comparing pairs to sorting,
  // with a name repeated at the far ends.
  for (size_t count : {2u, 16u, 17u, 300u}) {
    JsonMap appended;
    std::string object = "{";
    for (size_t i = 0; i < count; ++i) {
      std::string name = "k";
      // The last name repeats the first: for 17 the names are k0 to k15 and then k0 again, and for
      // 2 both are k0.
      name.append(std::to_string(i + 1 == count ? 0 : i));
      appended.append(name, *JsonValue::parse(std::to_string(i)));
      if (i) object.push_back(',');
      object.append("\"").append(name).append("\":").append(std::to_string(i));
    }
    // append puts members at the end even under a name already used, so a caller that appends has
    // to merge afterwards to get back to one member per name.
    appended.merge_repeated_names();
    ASSERT_EQ(appended.size(), count - 1) << count;
    EXPECT_EQ(appended.begin()->first, "k0");
    // The merged member keeps the first place and takes the last value: for 17 members, k0 holds
    // 16 and k15 is now the last.
    EXPECT_EQ(appended.at("k0").json(), std::to_string(count - 1));
    EXPECT_EQ((appended.end() - 1)->first, "k" + std::to_string(count == 2 ? 0 : count - 2));
    // The kept form of a value merges the same way.
    std::string expected = "{\"k0\":";
    expected.append(std::to_string(count - 1));
    // The loop leaves out the first and the last index, which are both k0. For a count of 2 it
    // does not run, and the expected text is just k0 with the value 1.
    for (size_t i = 1; i + 1 < count; ++i) {
      expected.append(",\"k").append(std::to_string(i)).append("\":").append(std::to_string(i));
    }
    object.push_back('}');
    expected.push_back('}');
    EXPECT_EQ(JsonValue::parse(object)->json(), expected) << count;
  }
}

}  // namespace
}  // namespace quillmar::types
