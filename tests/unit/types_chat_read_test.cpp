/*
 * Checks how a chat completion request body, given as JSON text, is turned into typed values or
 * refused with an error. Most tests build a body with the small helpers below, run the parser on
 * it, and then either compare the fields and variant alternatives of the request or compare the
 * error's path, message and syntax flag. Tables of cases drive the tests where many small inputs
 * share one check, and the failing input is streamed into the failure text so that a case can be
 * found. The last test skips the parser and builds message content directly, to pin how text is
 * joined and searched. The tests share no state, so they can run in any order.
 */
#include "types/chat.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmar::types {
namespace {

// Takes the body by value, so the parser works on a copy that belongs to this call and the table
// entry stays as written. That copy is gone by the time a test reads the result, so the result
// must own whatever it holds and may not point into the body.
Result<ChatCompletionRequest, ParseError> parse(std::string body) { return parse_chat_completion_request(body); }

// Reports a refused body as a test failure, with the body and the parser's message, and then hands
// back an empty request. It uses EXPECT_ because the ASSERT_ macros return without a value and so
// can't stand in a function that returns one. The calling test therefore runs on after such a
// failure, and has to assert sizes before it indexes where it wants to stop cleanly.
ChatCompletionRequest parse_ok(std::string body) {
  auto result = parse_chat_completion_request(body);
  EXPECT_TRUE(result.ok()) << body << "\n" << (result.ok() ? "" : result.error().message);
  return result.ok() ? std::move(result).value() : ChatCompletionRequest{};
}

// A body with one user message, and `more` spliced in as further members.
std::string request_with(const std::string& more) {
  // The comma goes in only when there is something to splice, as a trailing comma would turn the
  // body into a syntax error. For example, `"stop":5` gives
  // `{"model":"m","messages":[{"role":"user","content":"hi"}],"stop":5}`. The caller passes
  // complete `"key":value` pairs without outer braces or a leading comma.
  return R"({"model":"m","messages":[{"role":"user","content":"hi"}])" + (more.empty() ? "" : "," + more) + "}";
}
// A body whose only message is `message`.
std::string message_body(const std::string& message) { return R"({"model":"m","messages":[)" + message + "]}"; }

// The bodies here are well-formed JSON whose shape is wrong, so the error must say where and why.
// Required members tell absence from null: a body without `model` gives "missing field", while
// `"model":null` gives "invalid type: null". Named members may appear once only, and a null counts
// as an appearance, so `"stream":null,"stream":true` is a duplicate. Role names are matched with
// their case, so `User` is an unknown variant.
TEST(ParseRequest, RejectsShapeWithPathAndReason) {
  struct Case {
    std::string body;
    // Dotted member names, with list positions in brackets counted from 0, and empty when the
    // top-level value itself is wrong. For a missing or repeated member the path names that
    // member, not the object around it: a first message without a role gives `messages[0].role`.
    std::string path;
    std::string reason;  // must appear in the message, after "<path>: "
  };
  // The numbers sit at the edges of their types. 4294967296 is 2^32, one more than an unsigned
  // 32-bit integer holds, and is refused as a bad value. 18446744073709551616 is 2^64, too big for
  // any 64-bit integer, so it is reported as floating point and refused by type. 5.0 is refused
  // too, since a whole number written with a fraction still isn't an integer. 1e39 and 3.5e38 fit
  // a double but exceed the largest 32-bit float, about 3.4028235e38.
  const std::vector<Case> cases = {
      {"[]", "", "invalid type: array, expected `ChatCompletionRequest`"},
      {R"({"messages":[]})", "model", "missing field `model`"},
      {R"({"model":"m"})", "messages", "missing field `messages`"},
      {R"({"model":5,"messages":[]})", "model", "invalid type: integer `5`, expected a string"},
      {R"({"model":null,"messages":[]})", "model", "invalid type: null, expected a string"},
      {R"({"model":"a","messages":[],"model":"b"})", "model", "duplicate field `model`"},
      {R"({"model":"m","messages":{}})", "messages", "invalid type: object, expected an array"},
      {R"({"model":"m","messages":null})", "messages", "invalid type: null, expected an array"},
      {message_body(R"("hi")"), "messages[0]", "invalid type: string \"hi\", expected `ChatMessage`"},
      {message_body(R"({"content":"x"})"), "messages[0].role", "missing field `role`"},
      {message_body(R"({"role":"user","role":"user","content":"x"})"), "messages[0].role", "duplicate field `role`"},
      {message_body(R"({"role":"User","content":"x"})"), "messages[0].role",
       "unknown variant \"User\", expected one of `system`, `developer`, `user`, `assistant`, `tool`, `function`"},
      {message_body(R"({"role":"Developer","content":"x"})"), "messages[0].role", "unknown variant \"Developer\""},
      {message_body(R"({"role":"critic","content":"x"})"), "messages[0].role", "unknown variant \"critic\""},
      {message_body(R"({"role":1,"content":"x"})"), "messages[0].role", "invalid type: integer `1`, expected `MessageRole`"},
      {message_body(R"({"role":"user"})"), "messages[0].content", "missing field `content`"},
      {message_body(R"({"role":"user","content":null})"), "messages[0].content",
       "data matches none of the accepted forms of `MessageContent`"},
      {message_body(R"({"role":"user","content":5})"), "messages[0].content", "none of the accepted forms of `MessageContent`"},
      {message_body(R"({"role":"user","content":{"text":"x"}})"), "messages[0].content",
       "none of the accepted forms of `MessageContent`"},
      {message_body(R"({"role":"user","content":true})"), "messages[0].content",
       "none of the accepted forms of `MessageContent`"},
      {message_body(R"({"role":"user","content":"x","content":"y"})"), "messages[0].content", "duplicate field `content`"},
      // Only an assistant message may lack content.
      {message_body(R"({"role":"user","tool_calls":[]})"), "messages[0].content", "missing field `content`"},
      {message_body(R"({"role":"developer"})"), "messages[0].content", "missing field `content`"},
      {message_body(R"({"role":"system","content":null})"), "messages[0].content", "none of the accepted forms"},
      {message_body(R"({"role":"tool","tool_call_id":"c","content":null})"), "messages[0].content",
       "none of the accepted forms"},
      {message_body(R"({"role":"function","name":"f"})"), "messages[0].content", "missing field `content`"},
      {message_body(R"({"role":"assistant","content":7})"), "messages[0].content", "none of the accepted forms"},
      {message_body(R"({"role":"user","content":["x"]})"), "messages[0].content[0]",
       "invalid type: string \"x\", expected `ContentPart`"},
      {message_body(R"({"role":"user","content":[{"text":"x"}]})"), "messages[0].content[0].type", "missing field `type`"},
      {message_body(R"({"role":"user","content":[{"type":"text","text":"a"},{"file":{"file_id":"f"}}]})"),
       "messages[0].content[1].type", "missing field `type`"},
      {message_body(R"({"role":"user","content":[{"type":5,"text":"a"}]})"), "messages[0].content[0].type",
       "invalid type: integer `5`, expected `text` or `image_url`"},
      {message_body(R"({"role":"user","content":[{"type":"file","type":"file"}]})"), "messages[0].content[0].type",
       "duplicate field `type`"},
      {message_body(R"({"role":"user","content":[{"type":"text","type":"text","text":"a"}]})"),
       "messages[0].content[0].type", "duplicate field `type`"},
      {message_body(R"({"role":"user","content":[{"type":"text"}]})"), "messages[0].content[0].text",
       "missing field `text`"},
      {message_body(R"({"role":"user","content":[{"type":"text","text":null}]})"), "messages[0].content[0].text",
       "invalid type: null, expected a string"},
      {message_body(R"({"role":"user","content":[{"type":"image_url"}]})"), "messages[0].content[0].image_url",
       "missing field `image_url`"},
      {message_body(R"({"role":"user","content":[{"type":"image_url","image_url":"u"}]})"),
       "messages[0].content[0].image_url", "expected `ImageUrl`"},
      {message_body(R"({"role":"user","content":[{"type":"image_url","image_url":{"detail":"low"}}]})"),
       "messages[0].content[0].image_url.url", "missing field `url`"},
      {message_body(R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"u","url":"v"}}]})"),
       "messages[0].content[0].image_url.url", "duplicate field `url`"},
      {message_body(R"({"role":"user","content":"x","name":5})"), "messages[0].name", "expected a string"},
      {message_body(R"({"role":"assistant","content":"x","tool_calls":{}})"), "messages[0].tool_calls",
       "expected an array"},
      {message_body(R"({"role":"assistant","content":"x","tool_calls":[1]})"), "messages[0].tool_calls[0]",
       "expected `ToolCall`"},
      {message_body(R"({"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"f"}}]})"),
       "messages[0].tool_calls[0].function.arguments", "missing field `arguments`"},
      {message_body(R"({"role":"assistant","tool_calls":[{"id":"c","function":{"name":"f","arguments":"{}"}}]})"),
       "messages[0].tool_calls[0].type", "missing field `type`"},
      {message_body(R"({"role":"assistant","tool_calls":[{"id":"c","type":"function","function":[]}]})"),
       "messages[0].tool_calls[0].function", "expected `ToolCallFunction`"},
      {message_body(R"({"role":"assistant","tool_calls":[{"function":{"name":"f","arguments":"{}"}}]})"),
       "messages[0].tool_calls[0].id", "missing field `id`"},
      {message_body(R"({"role":"assistant","tool_calls":[{"id":"c","type":"function"}]})"),
       "messages[0].tool_calls[0].function", "missing field `function`"},
      {message_body(R"({"role":"assistant","tool_calls":[{"id":"c","type":["custom"]}]})"),
       "messages[0].tool_calls[0].type", "invalid type: array, expected a string"},
      {R"({"model":"m","messages":[{"role":"user","content":"a"},{"role":"tool"}]})", "messages[1].content",
       "missing field `content`"},
      {request_with(R"("stop":5)"), "stop",
       "data matches none of the accepted forms of `Stop` (a string or an array of strings)"},
      {request_with(R"("stop":{"a":"b"})"), "stop", "none of the accepted forms of `Stop`"},
      {request_with(R"("stop":[["a"]])"), "stop[0]", "invalid type: array, expected a string"},
      {request_with(R"("stop":["a",1])"), "stop[1]", "invalid type: integer `1`, expected a string"},
      {request_with(R"("max_tokens":-1)"), "max_tokens", "invalid value: integer `-1`, expected an unsigned 32-bit integer"},
      {request_with(R"("max_tokens":4294967296)"), "max_tokens", "invalid value: integer `4294967296`"},
      {request_with(R"("max_tokens":1.5)"), "max_tokens", "invalid type: floating point `1.5`"},
      {request_with(R"("max_tokens":5.0)"), "max_tokens", "invalid type: floating point `5.0`"},
      {request_with(R"("max_tokens":18446744073709551616)"), "max_tokens", "invalid type: floating point"},
      {request_with(R"("max_tokens":"5")"), "max_tokens", "invalid type: string \"5\""},
      {request_with(R"("temperature":1e39)"), "temperature", "expected a finite 32-bit float"},
      {request_with(R"("temperature":-1e39)"), "temperature", "expected a finite 32-bit float"},
      {request_with(R"("top_p":3.5e38)"), "top_p", "expected a finite 32-bit float"},
      {request_with(R"("temperature":"0.7")"), "temperature", "invalid type: string \"0.7\", expected a 32-bit float"},
      {request_with(R"("temperature":0.7,"temperature":0.7)"), "temperature", "duplicate field `temperature`"},
      {request_with(R"("stream":"yes")"), "stream", "expected a boolean"},
      {request_with(R"("stream":null,"stream":true)"), "stream", "duplicate field `stream`"},
      {request_with(R"("stream_options":true)"), "stream_options", "expected `StreamOptions`"},
      {request_with(R"("stream_options":{})"), "stream_options.include_usage", "missing field `include_usage`"},
      {request_with(R"("stream_options":{"include_usage":1})"), "stream_options.include_usage", "expected a boolean"},
      {request_with(R"("tools":{})"), "tools", "expected an array"},
      {request_with(R"("tools":[[]])"), "tools[0]", "expected `Tool`"},
      {request_with(R"("tools":[{"type":"function"}])"), "tools[0].function", "missing field `function`"},
      {request_with(R"("tools":[{"type":"function","function":"f"}])"), "tools[0].function", "expected `ToolFunction`"},
      {request_with(R"("tools":[{"function":{"name":"f"}}])"), "tools[0].type", "missing field `type`"},
      {request_with(R"("tools":[{"type":null,"function":{"name":"f"}}])"), "tools[0].type",
       "invalid type: null, expected a string"},
      {request_with(R"("tools":[{"type":"function","function":{"description":"d","parameters":{}}}])"),
       "tools[0].function.name", "missing field `name`"},
      {request_with(R"("tools":[{"type":"function","function":{"name":"f","description":7}}])"),
       "tools[0].function.description", "invalid type: integer `7`, expected a string"},
      {request_with(R"("tools":[{"type":"custom","custom":{}},{"type":"function","type":"custom"}])"), "tools[1].type",
       "duplicate field `type`"},
      {request_with(R"("tool_choice":5)"), "tool_choice", "data matches none of the accepted forms of `ToolChoice`"},
      {request_with(R"("tool_choice":["auto"])"), "tool_choice", "none of the accepted forms of `ToolChoice`"},
      {request_with(R"("tool_choice":{"type":"function"})"), "tool_choice.function", "missing field `function`"},
      {request_with(R"("tool_choice":{"function":{"name":"f"}})"), "tool_choice.type", "missing field `type`"},
      {request_with(R"("tool_choice":{})"), "tool_choice.type", "missing field `type`"},
      {request_with(R"("tool_choice":{"type":"function","function":{}})"), "tool_choice.function.name",
       "missing field `name`"},
      {request_with(R"("tool_choice":{"type":"function","function":"f"})"), "tool_choice.function",
       "expected `ToolChoiceFunction`"},
  };
  for (const auto& c : cases) {
    auto result = parse(c.body);
    // Ends the whole test at the first body that is wrongly accepted, because the lines below read
    // the error and an accepted result has none.
    ASSERT_FALSE(result.ok()) << c.body;
    const ParseError& e = result.error();
    // Marks the error as one of shape: the text was valid JSON, in contrast to the bodies of the
    // next test.
    EXPECT_FALSE(e.syntax) << c.body;
    EXPECT_EQ(e.path, c.path) << c.body;
    // The message repeats the path in front of the reason, so `stop[1]` must open with "stop[1]:
    // ". An error at the top level has no path and no colon, and its message starts with the
    // reason straight away.
    const std::string prefix = c.path.empty() ? "" : c.path + ": ";
    EXPECT_TRUE(e.message.starts_with(prefix)) << c.body << "\n" << e.message;
    // The search starts after the prefix, so that words in the path can't pass for the reason. It
    // is a substring match, which lets a case give only the telling part, such as "expected a
    // boolean".
    EXPECT_NE(e.message.find(c.reason, prefix.size()), std::string::npos) << c.body << "\n" << e.message;
  }
}

// These bodies aren't acceptable JSON at all: empty or cut off, a trailing comma, text after the
// closing brace, a leading zero, or a byte 0xff that is never valid in UTF-8. 1e400 follows the
// number grammar but lies beyond the range of a double, and it counts as a syntax error, whereas
// 1e39 for `temperature` fits a double and is a shape error. A shape error may thus be reported
// only once the whole text is known to parse.
TEST(ParseRequest, SyntaxErrorsAreToldApartAndWinOverShape) {
  const std::vector<std::string> bodies = {
      "",
      "{",
      R"({"model":"m","messages":[],})",
      R"({"model":"m","messages":[]} x)",
      R"({"model":"m","messages":[],"n":1e400})",
      R"({"model":"m","messages":[],"n":01})",
      "{\"model\":\"\xff\",\"messages\":[]}",
      // The shape error (model is a number) comes first in the text; the syntax error still wins.
      R"({"model":5,"messages":[)",
  };
  for (const auto& body : bodies) {
    auto result = parse(body);
    ASSERT_FALSE(result.ok()) << body;
    EXPECT_TRUE(result.error().syntax) << body << "\n" << result.error().message;
    // Only the presence of a message is checked, so its wording can change without touching this
    // test.
    EXPECT_FALSE(result.error().message.empty());
  }
}

// Fills in the optional members together in one request, and reads each back through its typed
// field. `max_tokens` is the largest value allowed, 2^32 - 1, and `top_p` is written as the
// integer 1 to show that a float member takes whole numbers as well.
TEST(ParseRequest, ReadsEveryNamedMember) {
  auto r = parse_ok(R"({
    "model": "gpt-x",
    "messages": [
      {"role": "system", "content": "be brief", "name": "sys"},
      {"role": "user", "content": [{"type": "text", "text": "look"},
                                   {"type": "image_url", "image_url": {"url": "data:x", "detail": "high"}}]},
      {"role": "assistant", "content": "", "tool_calls": [
        {"id": "call_1", "type": "function", "function": {"name": "ls", "arguments": "{\"path\":\".\"}"}}]},
      {"role": "tool", "content": "a.txt", "tool_call_id": "call_1"}
    ],
    "temperature": 0.7, "top_p": 1, "max_tokens": 4294967295, "stream": true,
    "stream_options": {"include_usage": false},
    "tools": [{"type": "function", "function": {"name": "ls", "description": "list", "parameters": null}}],
    "tool_choice": {"type": "function", "function": {"name": "ls"}},
    "stop": ["a", "b"]
  })");
  EXPECT_EQ(r.model, "gpt-x");
  ASSERT_EQ(r.messages.size(), 4u);
  EXPECT_EQ(r.messages[0].role, MessageRole::System);
  // An optional compared with a plain value is unequal when it is not set, so this checks presence
  // and value in one step.
  EXPECT_EQ(r.messages[0].name, "sys");
  EXPECT_EQ(r.messages[1].role, MessageRole::User);
  // Asking a variant for an alternative it doesn't hold throws, which fails the test. The lookup
  // thus also proves that a JSON array was read as a list of parts and not as a string.
  const auto& parts = std::get<std::vector<ContentPart>>(r.messages[1].content->value);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(std::get<ContentPart::Text>(parts[0].value).text.text(), "look");
  const auto& image = std::get<ContentPart::ImageUrl>(parts[1].value).image_url;
  EXPECT_EQ(image.url, "data:x");
  EXPECT_EQ(image.detail, "high");
  EXPECT_EQ(r.messages[2].role, MessageRole::Assistant);
  // Has to pass before the list is dereferenced below, as reading through an unset optional is
  // undefined.
  ASSERT_TRUE(r.messages[2].tool_calls);
  const auto& call = std::get<FunctionCall>((*r.messages[2].tool_calls)[0].value);
  EXPECT_EQ(call.id, "call_1");
  EXPECT_EQ(call.function.name, "ls");
  // The arguments stay a string. The JSON escapes of the outer body are resolved, so
  // `"{\"path\":\".\"}"` becomes `{"path":"."}`, but the inner text is not parsed any further.
  EXPECT_EQ(call.function.arguments, R"({"path":"."})");
  EXPECT_EQ(r.messages[3].role, MessageRole::Tool);
  EXPECT_EQ(r.messages[3].tool_call_id, "call_1");
  // The decimal text must end up as the same 32-bit float that the compiler makes of 0.7f, so
  // exact comparison is right here.
  EXPECT_EQ(r.temperature, 0.7f);
  EXPECT_EQ(r.top_p, 1.0f);
  EXPECT_EQ(r.max_tokens, 4294967295u);
  EXPECT_EQ(r.stream, true);
  ASSERT_TRUE(r.stream_options);
  EXPECT_FALSE(r.stream_options->include_usage);
  ASSERT_TRUE(r.tools);
  const ToolFunction& function = std::get<FunctionTool>((*r.tools)[0].value).function;
  EXPECT_EQ(function.name, "ls");
  EXPECT_EQ(function.description, "list");
  // A null for `parameters` is a value in its own right: the field is set and holds JSON null.
  // This differs from `description`, where null leaves the field unset.
  ASSERT_TRUE(function.parameters);
  EXPECT_TRUE(function.parameters->is_null());
  ASSERT_TRUE(r.tool_choice);
  EXPECT_EQ(std::get<ToolChoiceObject>(r.tool_choice->value).function.name, "ls");
  ASSERT_TRUE(r.stop);
  // The parentheses around the expected vector keep the preprocessor from splitting the macro's
  // arguments at the comma between "a" and "b".
  EXPECT_EQ(std::get<std::vector<std::string>>(r.stop->value), (std::vector<std::string>{"a", "b"}));
  // Members that have a field of their own must not turn up a second time among the unnamed ones.
  EXPECT_TRUE(r.extra.empty());
}

// Null and absence mean the same for these members, both on the request and on a message. Required
// members behave differently and refuse null.
TEST(ParseRequest, OptionalMembersGivenAsNullAreNotSet) {
  auto r = parse_ok(request_with(
      R"("temperature":null,"top_p":null,"max_tokens":null,"stream":null,"stream_options":null,"tools":null,)"
      R"("tool_choice":null,"stop":null)"));
  EXPECT_FALSE(r.temperature || r.top_p || r.max_tokens || r.stream || r.stream_options || r.tools || r.tool_choice ||
               r.stop);
  // A null is dropped altogether and not passed on as an unnamed member.
  EXPECT_TRUE(r.extra.empty());
  auto m = parse_ok(message_body(R"({"role":"user","content":"x","name":null,"tool_call_id":null,"tool_calls":null})"));
  EXPECT_FALSE(m.messages[0].name || m.messages[0].tool_call_id || m.messages[0].tool_calls);
}

// Parsing checks shape and type, not sense: an empty model name, an empty message list and a token
// limit of 0 are all taken.
TEST(ParseRequest, EmptyMessageListAndEdgeNumbersAreAccepted) {
  auto r = parse_ok(R"({"model":"","messages":[],"max_tokens":0,"temperature":0,"top_p":3.4028235e38})");
  EXPECT_TRUE(r.messages.empty());
  EXPECT_EQ(r.max_tokens, 0u);
  EXPECT_EQ(r.temperature, 0.0f);
  // This is the largest finite 32-bit float, so the accepted range reaches its very end, while
  // 3.5e38 in the table of refused bodies lies just past it.
  EXPECT_EQ(r.top_p, 3.4028235e38f);
  // Nine digits are more than a 32-bit float can keep, so the value is rounded and not refused,
  // and the rounding must agree with the compiler's.
  EXPECT_EQ(parse_ok(request_with(R"("temperature":0.123456789)")).temperature, 0.123456789f);
}

// Checks both directions for these two roles: from the text in the body to the enumerator, and
// back through role_name.
TEST(ParseRequest, NewerRolesAreRead) {
  auto r = parse_ok(R"({"model":"m","messages":[{"role":"developer","content":"d"},)"
                    R"({"role":"function","name":"f","content":"42"}]})");
  EXPECT_EQ(r.messages[0].role, MessageRole::Developer);
  EXPECT_EQ(r.messages[1].role, MessageRole::Function);
  EXPECT_EQ(r.messages[1].name, "f");
  EXPECT_EQ(role_name(MessageRole::Developer), "developer");
  EXPECT_EQ(role_name(MessageRole::Function), "function");
}

// For an assistant message, both a missing `content` and a null one are accepted and leave the
// content unset. The reason doesn't matter: tool calls, a function call, a refusal or nothing at
// all beside the role are treated alike.
TEST(ParseRequest, AssistantMayLackContent) {
  const std::string calls = R"("tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}])";
  struct Case {
    std::string message;
    // True when `content` was written as null and false when it was left out. The two look the
    // same in the content field, so this flag is the one thing that tells them apart.
    bool content_null;
  };
  const std::vector<Case> cases = {
      {R"({"role":"assistant","content":null,)" + calls + "}", true},
      {R"({)" + calls + R"(,"role":"assistant","content":null})", true},  // content after tool_calls
      {R"({"role":"assistant",)" + calls + "}", false},
      {R"({"role":"assistant","content":null,"function_call":{"name":"f","arguments":"{}"}})", true},
      {R"({"role":"assistant","content":null,"refusal":"I can't help with that."})", true},
      {R"({"role":"assistant"})", false},
      {R"({"role":"assistant","content":null,"tool_calls":null})", true},
  };
  for (const auto& c : cases) {
    auto r = parse_ok(message_body(c.message));
    ASSERT_EQ(r.messages.size(), 1u) << c.message;
    EXPECT_FALSE(r.messages[0].content) << c.message;
    EXPECT_EQ(r.messages[0].content_null, c.content_null) << c.message;
    // Asking for the text is allowed on a message without content and gives an empty string, so
    // callers need no check first.
    EXPECT_EQ(r.messages[0].text_content(), "") << c.message;
  }
  // Tool calls don't displace text: a message can carry both, and then the null flag stays off.
  auto with_text = parse_ok(message_body(R"({"role":"assistant","content":"ok",)" + calls + "}"));
  EXPECT_EQ(with_text.messages[0].text_content(), "ok");
  EXPECT_FALSE(with_text.messages[0].content_null);
}

// A content part, tool call, tool or tool choice whose `type` has no structure of its own is
// accepted and stored as its type name plus the full JSON value. The members beside `type` are
// then not checked. A missing or repeated `type` is still refused, as the table of shape errors
// shows.
TEST(ParseRequest, ObjectsOfOtherTypesAreKeptWhole) {
  auto r = parse_ok(R"({"model":"m","messages":[
      {"role":"user","content":[{"type":"text","text":"a"},
        {"file":{"filename":"a.pdf","file_data":"JVBE"},"type":"file"},
        {"type":"input_audio","input_audio":{"format":"wav","data":"UklG"}},
        {"type":"text","text":"b"}]},
      {"role":"assistant","tool_calls":[{"type":"custom","id":"c","custom":{"name":"run","input":"ls"}}]}],
    "tools":[{"type":"custom","custom":{"name":"run"}}],
    "tool_choice":{"type":"allowed_tools","allowed_tools":{"mode":"auto","tools":[]}}})");
  const auto& parts = std::get<std::vector<ContentPart>>(r.messages[0].content->value);
  ASSERT_EQ(parts.size(), 4u);
  const auto& file = std::get<ContentPart::Other>(parts[1].value);
  EXPECT_EQ(file.type, "file");
  // `type` comes last in this object, so the parser can't count on seeing it first. The stored
  // value includes `type` itself and keeps the members in the order they came.
  EXPECT_EQ(file.value.json(), R"({"file":{"filename":"a.pdf","file_data":"JVBE"},"type":"file"})");
  EXPECT_EQ(std::get<ContentPart::Other>(parts[2].value).type, "input_audio");
  // Parts of other types hold no text.
  EXPECT_EQ(r.messages[0].text_content(), "a\nb");
  // Calls, tools and tool choices share OtherType for this, while content parts have their own
  // ContentPart::Other.
  const auto& call = std::get<OtherType>((*r.messages[1].tool_calls)[0].value);
  EXPECT_EQ(call.type, "custom");
  EXPECT_EQ(call.value.json(), R"({"type":"custom","id":"c","custom":{"name":"run","input":"ls"}})");
  EXPECT_EQ(std::get<OtherType>((*r.tools)[0].value).type, "custom");
  EXPECT_EQ(std::get<OtherType>(r.tool_choice->value).type, "allowed_tools");
}

// Neither `description` nor `parameters` is required. A member without a field, like `strict`,
// lands in the function's own `extra` and not in that of the tool around it.
TEST(ParseRequest, FunctionToolsNeedOnlyAName) {
  auto r = parse_ok(request_with(R"("tools":[{"type":"function","function":{"name":"a"}},)"
                                 R"({"type":"function","function":{"name":"b","description":null,"strict":true}}])"));
  const ToolFunction& a = std::get<FunctionTool>((*r.tools)[0].value).function;
  EXPECT_FALSE(a.description || a.parameters);
  const ToolFunction& b = std::get<FunctionTool>((*r.tools)[1].value).function;
  EXPECT_FALSE(b.description);  // null is not set, like every optional member
  EXPECT_EQ(b.extra.at("strict").json(), "true");
}

// The form the client chose is kept: a single string isn't turned into a list of one. An empty
// list is a set value holding no strings, unlike null, which leaves `stop` unset.
TEST(ParseRequest, StopIsOneTextOrAList) {
  auto one = parse_ok(request_with(R"("stop":"END")"));
  EXPECT_EQ(std::get<std::string>(one.stop->value), "END");
  auto list = parse_ok(request_with(R"("stop":[])"));
  EXPECT_TRUE(std::get<std::vector<std::string>>(list.stop->value).empty());
}

// Members without a field are kept at the level where they stood, so nested objects have an
// `extra` each. Repeating one is no error, unlike for named members: `seed` 7, `user`, `seed` 8
// leaves two entries, `seed` with 8 and then `user`.
TEST(ParseRequest, KeepsUnnamedMembersOfEveryRecordInTheClientsOrder) {
  auto r = parse_ok(R"({"model":"m","seed":7,"user":"u","seed":8,"messages":[
      {"role":"user","cache_control":{"type":"ephemeral"},"content":[
        {"type":"text","text":"x","cache_control":{"type":"ephemeral"}},
        {"type":"image_url","z":1,"image_url":{"url":"u","uuid":"i1"}}]},
      {"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}","x":1},
        "index":0}]}],
    "tools":[{"type":"function","function":{"name":"f","strict":true},"defer":false}],
    "tool_choice":{"type":"function","function":{"name":"f","y":2},"z":3},
    "stream_options":{"include_usage":true,"include_obfuscation":false}})");
  // Of a repeated unnamed member the last value counts, in the place of the first.
  ASSERT_EQ(r.extra.size(), 2u);
  EXPECT_EQ(r.extra.begin()->first, "seed");
  EXPECT_EQ(r.extra.at("seed").json(), "8");
  // json() gives JSON text, so a string value comes back with its quotes.
  EXPECT_EQ(r.extra.at("user").json(), R"("u")");
  EXPECT_EQ(r.messages[0].extra.at("cache_control").json(), R"({"type":"ephemeral"})");
  const auto& parts = std::get<std::vector<ContentPart>>(r.messages[0].content->value);
  EXPECT_EQ(parts[0].extra.at("cache_control").json(), R"({"type":"ephemeral"})");
  // `z` stands beside `image_url` and belongs to the part, while `uuid` stands inside it and
  // belongs to the image. The part's `extra` is outside the variant and is reached the same way
  // whatever the part holds.
  EXPECT_EQ(parts[1].extra.at("z").json(), "1");
  EXPECT_EQ(std::get<ContentPart::ImageUrl>(parts[1].value).image_url.extra.at("uuid").json(), R"("i1")");
  const auto& call = std::get<FunctionCall>((*r.messages[1].tool_calls)[0].value);
  // The same split holds for a call: `index` sits beside `function`, and `x` sits within it.
  EXPECT_EQ(call.extra.at("index").json(), "0");
  EXPECT_EQ(call.function.extra.at("x").json(), "1");
  const auto& tool = std::get<FunctionTool>((*r.tools)[0].value);
  EXPECT_EQ(tool.extra.at("defer").json(), "false");
  EXPECT_EQ(tool.function.extra.at("strict").json(), "true");
  const auto& choice = std::get<ToolChoiceObject>(r.tool_choice->value);
  EXPECT_EQ(choice.extra.at("z").json(), "3");
  EXPECT_EQ(choice.function.extra.at("y").json(), "2");
  EXPECT_EQ(r.stream_options->extra.at("include_obfuscation").json(), "false");
}

// Hands the parser the test's own strings and doesn't go through parse(), whose copy would hide a
// change to the body. One string is asked to shed its spare room and the other has at least 64
// bytes beyond its text, so both memory layouts must give the same outcome.
TEST(ParseRequest, LeavesBodyAsItWasWithOrWithoutSpareCapacity) {
  const std::string original = request_with(R"("n":18446744073709551616)");
  std::string tight = original;
  tight.shrink_to_fit();
  std::string roomy = original;
  roomy.reserve(original.size() + 64);
  // Loops over pointers, because looping over the strings by value would copy them and lose the
  // capacities set up above.
  for (std::string* body : {&tight, &roomy}) {
    auto result = parse_chat_completion_request(*body);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*body, original);
    // 2^64 doesn't fit an unsigned 64-bit integer, so it is held as a double and written out in
    // short form. An unnamed number is thus kept by value, not digit by digit.
    EXPECT_EQ(result->extra.at("n").json(), "1.8446744073709552e19");
  }
}

// Text parts are joined with one newline between neighbours, and image parts are skipped without
// leaving an empty line: "a", an image and "b" give "a\nb". Two empty text parts still give "\n",
// since the separator depends on the number of text parts and not on their length.
TEST(MessageContent, TextContentAndContains) {
  std::vector<ContentPart> mixed = {ContentPart::text("a"), ContentPart::image("http://i"), ContentPart::text("b")};
  struct Case {
    MessageContent content;
    std::string text;
  };
  const std::vector<Case> cases = {
      {MessageContent(std::string("plain")), "plain"},
      {MessageContent(mixed), "a\nb"},
      {MessageContent(std::vector<ContentPart>{}), ""},
      {MessageContent(std::vector<ContentPart>{ContentPart::image("u")}), ""},
      {MessageContent(std::vector<ContentPart>{ContentPart::text("only")}), "only"},
      {MessageContent(std::vector<ContentPart>{ContentPart::text(""), ContentPart::text("")}), "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.content.text_content(), c.text);

  // The search respects case, so "Error" isn't found in "an error occurred".
  MessageContent lower(std::string("an error occurred"));
  EXPECT_FALSE(lower.contains("Error"));
  EXPECT_TRUE(lower.contains("error"));
  EXPECT_TRUE(lower.contains(""));
  // An empty search text is found everywhere, even in content without any parts.
  EXPECT_TRUE(MessageContent(std::vector<ContentPart>{}).contains(""));
  EXPECT_TRUE(MessageContent(mixed).contains("a\nb"));  // across the joined parts
  // The newline put between parts counts in the search, so text that would only match with the
  // parts run together isn't found.
  EXPECT_FALSE(MessageContent(mixed).contains("ab"));
  EXPECT_FALSE(MessageContent(mixed).contains("http"));  // image parts hold no text
}

}  // namespace
}  // namespace quillmar::types
