// Reading a chat-completion request. The body is parsed whole by the simdjson DOM first, so a
// syntax error anywhere wins over a shape error; the records are then read from the DOM,
// stopping at the first problem with the path of the member at fault.
#include "types/chat.hpp"
#include "types/json_dom.hpp"
#include "types/json_text.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace quillmar::types {
namespace {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// A member's place in the document. Lives on the stack while its member is read and is
// rendered only when something is wrong.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;  // empty for an array element
  size_t index = 0;
};

Path member_path(const Path* parent, std::string_view key) { return {parent, key, 0}; }
Path item_path(const Path* parent, size_t index) { return {parent, {}, index}; }

void render(std::string& out, const Path* at) {
  if (!at) return;
  render(out, at->parent);
  if (at->key.empty()) {
    out += '[';
    out += std::to_string(at->index);
    out += ']';
  } else {
    if (!out.empty()) out += '.';
    out += at->key;
  }
}

// Thrown inside the reader only; parse_chat_completion_request turns it into a ParseError.
struct ShapeError {
  std::string path;
  std::string reason;
};

[[noreturn]] void fail(const Path* at, std::string reason) {
  ShapeError error;
  render(error.path, at);
  error.reason = std::move(reason);
  throw error;
}

// `s` as a JSON string literal.
std::string quoted(std::string_view s) {
  json::Sink out(s.size() + 2);
  out.string(s);
  return out.take();
}

using json::describe;

[[noreturn]] void mismatch(const Path* at, element value, std::string_view expected) {
  std::string reason = "invalid type: " + describe(value) + ", expected ";
  reason += expected;
  fail(at, std::move(reason));
}

[[noreturn]] void missing(const Path* record, std::string_view name) {
  Path at = member_path(record, name);
  fail(&at, "missing field `" + std::string(name) + "`");
}

constexpr std::string_view kNoContentForm =
    "data matches none of the accepted forms of `MessageContent` (a string or an array of content parts)";
constexpr std::string_view kNoToolChoiceForm =
    "data matches none of the accepted forms of `ToolChoice` (a string or a `ToolChoiceObject`)";
constexpr std::string_view kNoStopForm =
    "data matches none of the accepted forms of `Stop` (a string or an array of strings)";

// The string, valid while the document is; a value of another type is rejected.
std::string_view string_of(element value, const Path* at) {
  if (value.type() != element_type::STRING) mismatch(at, value, "a string");
  return value.get_string().value_unsafe();
}

std::string read_string(element value, const Path* at) { return std::string(string_of(value, at)); }

bool read_bool(element value, const Path* at) {
  if (value.type() != element_type::BOOL) mismatch(at, value, "a boolean");
  return value.get_bool().value_unsafe();
}

float read_f32(element value, const Path* at) {
  double d = 0;
  switch (value.type()) {
    case element_type::INT64: d = static_cast<double>(value.get_int64().value_unsafe()); break;
    case element_type::UINT64: d = static_cast<double>(value.get_uint64().value_unsafe()); break;
    case element_type::DOUBLE: d = value.get_double().value_unsafe(); break;
    default: mismatch(at, value, "a 32-bit float");
  }
  // Halfway between the largest float and the next power of two: from here on the nearest
  // float is infinity, which has no JSON form.
  constexpr double kRoundsToInfinity = 0x1.ffffffp127;
  if (!(std::fabs(d) < kRoundsToInfinity)) {
    fail(at, "invalid value: " + describe(value) + ", expected a finite 32-bit float");
  }
  return static_cast<float>(d);
}

uint32_t read_u32(element value, const Path* at) {
  constexpr std::string_view kExpected = "an unsigned 32-bit integer";
  uint64_t v = 0;
  switch (value.type()) {
    case element_type::INT64: {
      int64_t i = value.get_int64().value_unsafe();
      if (i < 0) fail(at, "invalid value: " + describe(value) + ", expected " + std::string(kExpected));
      v = static_cast<uint64_t>(i);
      break;
    }
    case element_type::UINT64: v = value.get_uint64().value_unsafe(); break;
    default: mismatch(at, value, kExpected);
  }
  if (v > UINT32_MAX) fail(at, "invalid value: " + describe(value) + ", expected " + std::string(kExpected));
  return static_cast<uint32_t>(v);
}

object read_object(element value, const Path* at, std::string_view record) {
  if (value.type() != element_type::OBJECT) {
    // Built by appending: g++ 12 sees a false overlap in `"`" + std::string(...)` here.
    std::string expected(1, '`');
    expected.append(record).push_back('`');
    mismatch(at, value, expected);
  }
  return value.get_object().value_unsafe();
}

template <class Read>
auto read_list(element value, const Path* at, std::string_view expected, Read read) {
  using Item = decltype(read(value, at));
  if (value.type() != element_type::ARRAY) mismatch(at, value, expected);
  array items = value.get_array().value_unsafe();
  std::vector<Item> out;
  out.reserve(items.size());
  size_t index = 0;
  for (element item : items) {
    Path here = item_path(at, index++);
    out.push_back(read(item, &here));
  }
  return out;
}

JsonValue read_any(element value) {
  // Written into one scratch buffer per thread, then copied out at its exact size.
  thread_local json::Sink scratch(4096);
  scratch.clear();
  json::write_kept_form(scratch, value);
  return JsonValue::from_kept_form(std::string(scratch.view()));
}

// The named members of one object: finds a member's index and rejects a repeated name.
template <size_t N>
class Members {
 public:
  explicit constexpr Members(const std::string_view (&names)[N]) : names_(names) {}

  int find(std::string_view key) const {
    for (size_t i = 0; i < N; ++i) {
      if (names_[i] == key) return static_cast<int>(i);
    }
    return -1;
  }

  // Visits every member of `obj`: named ones go to on_named(index, value, path) once each;
  // the others are kept in `extra` in document order, or skipped when it is null.
  template <class Named>
  uint32_t visit(object obj, const Path* at, Named on_named, JsonMap* extra = nullptr) const {
    uint32_t seen = 0;
    for (auto field : obj) {
      int i = find(field.key);
      if (i < 0) {
        if (extra) extra->append(std::string(field.key), read_any(field.value));
        continue;
      }
      Path here = member_path(at, names_[i]);
      if (seen & (1u << i)) fail(&here, "duplicate field `" + std::string(names_[i]) + "`");
      seen |= 1u << i;
      on_named(i, field.value, &here);
    }
    if (extra) extra->merge_repeated_names();
    return seen;
  }

  // Rejects the object when a member among the first `count` (the required ones) is absent.
  void require(uint32_t seen, size_t count, const Path* at) const {
    for (size_t i = 0; i < count; ++i) {
      if (!(seen & (1u << i))) missing(at, names_[i]);
    }
  }

 private:
  const std::string_view (&names_)[N];
};

// The text of an object's `type` when it has exactly one and that is a string. Objects whose
// type no record names are kept whole; every other case is read member by member, which also
// reports a missing, repeated or mistyped `type` at its place in the document.
std::optional<std::string_view> sole_type(object obj) {
  std::optional<std::string_view> type;
  bool seen = false;
  for (auto field : obj) {
    if (field.key != "type") continue;
    if (seen) return std::nullopt;
    seen = true;
    if (field.value.type() == element_type::STRING) type = field.value.get_string().value_unsafe();
  }
  return type;
}

// The object as it came, when its type is one no record names.
std::optional<OtherType> other_type(element value, object obj, std::string_view named_type) {
  auto type = sole_type(obj);
  if (!type || *type == named_type) return std::nullopt;
  return OtherType{std::string(*type), read_any(value)};
}

constexpr std::string_view kImageUrlNames[] = {"url", "detail"};
constexpr Members kImageUrl(kImageUrlNames);

ImageUrl read_image_url(element value, const Path* at) {
  ImageUrl out;
  uint32_t seen = kImageUrl.visit(
      read_object(value, at, "ImageUrl"), at,
      [&](int i, element v, const Path* here) {
        if (i == 0) out.url = read_string(v, here);
        if (i == 1 && !v.is_null()) out.detail = read_string(v, here);
      },
      &out.extra);
  kImageUrl.require(seen, 1, at);
  return out;
}

constexpr std::string_view kPartTypeName[] = {"type"};
constexpr Members kPartType(kPartTypeName);
// `type` is named so that it is not kept twice; it was read before.
constexpr std::string_view kTextPartNames[] = {"text", "type"};
constexpr Members kTextPart(kTextPartNames);
constexpr std::string_view kImagePartNames[] = {"image_url", "type"};
constexpr Members kImagePart(kImagePartNames);

ContentPart read_part(element value, const Path* at) {
  object obj = read_object(value, at, "ContentPart");
  // The type decides which other member counts, and it may come last.
  element type;
  kPartType.require(kPartType.visit(obj, at, [&](int, element v, const Path*) { type = v; }), 1, at);
  Path type_path = member_path(at, "type");
  if (type.type() != element_type::STRING) mismatch(&type_path, type, "`text` or `image_url`");
  std::string_view tag = type.get_string().value_unsafe();
  ContentPart part;
  if (tag == "text") {
    ContentPart::Text text;
    uint32_t seen = kTextPart.visit(
        obj, at,
        [&](int i, element v, const Path* here) {
          if (i == 0) text.text = EncodedText(string_of(v, here));
        },
        &part.extra);
    kTextPart.require(seen, 1, at);
    part.value = std::move(text);
  } else if (tag == "image_url") {
    ContentPart::ImageUrl image;
    uint32_t seen = kImagePart.visit(
        obj, at,
        [&](int i, element v, const Path* here) {
          if (i == 0) image.image_url = read_image_url(v, here);
        },
        &part.extra);
    kImagePart.require(seen, 1, at);
    part.value = std::move(image);
  } else {
    part.value = OtherType{std::string(tag), read_any(value)};
  }
  return part;
}

MessageContent read_content(element value, const Path* at) {
  if (value.type() == element_type::STRING) return MessageContent(value.get_string().value_unsafe());
  if (value.type() == element_type::ARRAY) return MessageContent(read_list(value, at, "an array", read_part));
  fail(at, std::string(kNoContentForm));
}

MessageRole read_role(element value, const Path* at) {
  constexpr std::string_view kAccepted =
      "expected one of `system`, `developer`, `user`, `assistant`, `tool`, `function`";
  if (value.type() != element_type::STRING) mismatch(at, value, "`MessageRole`");
  std::string_view role = value.get_string().value_unsafe();
  if (role == "system") return MessageRole::System;
  if (role == "developer") return MessageRole::Developer;
  if (role == "user") return MessageRole::User;
  if (role == "assistant") return MessageRole::Assistant;
  if (role == "tool") return MessageRole::Tool;
  if (role == "function") return MessageRole::Function;
  fail(at, "unknown variant " + quoted(role) + ", " + std::string(kAccepted));
}

constexpr std::string_view kToolCallFunctionNames[] = {"name", "arguments"};
constexpr Members kToolCallFunction(kToolCallFunctionNames);

ToolCallFunction read_tool_call_function(element value, const Path* at) {
  ToolCallFunction out;
  uint32_t seen = kToolCallFunction.visit(
      read_object(value, at, "ToolCallFunction"), at,
      [&](int i, element v, const Path* here) { (i == 0 ? out.name : out.arguments) = read_string(v, here); },
      &out.extra);
  kToolCallFunction.require(seen, 2, at);
  return out;
}

constexpr std::string_view kToolCallNames[] = {"id", "type", "function"};
constexpr Members kToolCall(kToolCallNames);

ToolCall read_tool_call(element value, const Path* at) {
  object obj = read_object(value, at, "ToolCall");
  if (auto other = other_type(value, obj, "function")) return {std::move(*other)};
  FunctionCall out;
  uint32_t seen = kToolCall.visit(
      obj, at,
      [&](int i, element v, const Path* here) {
        if (i == 0) out.id = read_string(v, here);
        if (i == 1) read_string(v, here);  // "function", or not a string and rejected here
        if (i == 2) out.function = read_tool_call_function(v, here);
      },
      &out.extra);
  kToolCall.require(seen, 3, at);
  return {std::move(out)};
}

constexpr std::string_view kMessageNames[] = {"role", "content", "name", "tool_call_id", "tool_calls"};
constexpr Members kMessage(kMessageNames);

ChatMessage read_message(element value, const Path* at) {
  ChatMessage out;
  bool content_null = false;
  uint32_t seen = kMessage.visit(
      read_object(value, at, "ChatMessage"), at,
      [&](int i, element v, const Path* here) {
        switch (i) {
          case 0: out.role = read_role(v, here); break;
          case 1:
            if (v.is_null()) {
              content_null = true;
            } else {
              out.content = read_content(v, here);
            }
            break;
          case 2:
            if (!v.is_null()) out.name = read_string(v, here);
            break;
          case 3:
            if (!v.is_null()) out.tool_call_id = read_string(v, here);
            break;
          case 4:
            if (!v.is_null()) out.tool_calls = read_list(v, here, "an array", read_tool_call);
            break;
        }
      },
      &out.extra);
  kMessage.require(seen, 1, at);
  if (!out.content) {
    // An assistant turn may go without content (it calls tools or a function, or refuses);
    // every other role needs it.
    if (out.role != MessageRole::Assistant) {
      if (!content_null) missing(at, "content");
      Path content_at = member_path(at, "content");
      fail(&content_at, std::string(kNoContentForm));
    }
    out.content_null = content_null;
  }
  return out;
}

constexpr std::string_view kToolFunctionNames[] = {"name", "description", "parameters"};
constexpr Members kToolFunction(kToolFunctionNames);

ToolFunction read_tool_function(element value, const Path* at) {
  ToolFunction out;
  uint32_t seen = kToolFunction.visit(
      read_object(value, at, "ToolFunction"), at,
      [&](int i, element v, const Path* here) {
        if (i == 0) out.name = read_string(v, here);
        if (i == 1 && !v.is_null()) out.description = read_string(v, here);
        if (i == 2) out.parameters = read_any(v);
      },
      &out.extra);
  kToolFunction.require(seen, 1, at);
  return out;
}

constexpr std::string_view kToolNames[] = {"type", "function"};
constexpr Members kTool(kToolNames);

Tool read_tool(element value, const Path* at) {
  object obj = read_object(value, at, "Tool");
  if (auto other = other_type(value, obj, "function")) return {std::move(*other)};
  FunctionTool out;
  uint32_t seen = kTool.visit(
      obj, at,
      [&](int i, element v, const Path* here) {
        if (i == 0) read_string(v, here);  // "function", or not a string and rejected here
        if (i == 1) out.function = read_tool_function(v, here);
      },
      &out.extra);
  kTool.require(seen, 2, at);
  return {std::move(out)};
}

constexpr std::string_view kToolChoiceFunctionNames[] = {"name"};
constexpr Members kToolChoiceFunction(kToolChoiceFunctionNames);
constexpr std::string_view kToolChoiceObjectNames[] = {"type", "function"};
constexpr Members kToolChoiceObject(kToolChoiceObjectNames);

ToolChoiceFunction read_tool_choice_function(element value, const Path* at) {
  ToolChoiceFunction out;
  uint32_t seen = kToolChoiceFunction.visit(
      read_object(value, at, "ToolChoiceFunction"), at,
      [&](int, element v, const Path* here) { out.name = read_string(v, here); }, &out.extra);
  kToolChoiceFunction.require(seen, 1, at);
  return out;
}

ToolChoice read_tool_choice(element value, const Path* at) {
  if (value.type() == element_type::STRING) return {std::string(value.get_string().value_unsafe())};
  if (value.type() != element_type::OBJECT) fail(at, std::string(kNoToolChoiceForm));
  object obj = value.get_object().value_unsafe();
  if (auto other = other_type(value, obj, "function")) return {std::move(*other)};
  ToolChoiceObject out;
  uint32_t seen = kToolChoiceObject.visit(
      obj, at,
      [&](int i, element v, const Path* here) {
        if (i == 0) read_string(v, here);  // "function", or not a string and rejected here
        if (i == 1) out.function = read_tool_choice_function(v, here);
      },
      &out.extra);
  kToolChoiceObject.require(seen, 2, at);
  return {std::move(out)};
}

constexpr std::string_view kStreamOptionsNames[] = {"include_usage"};
constexpr Members kStreamOptions(kStreamOptionsNames);

StreamOptions read_stream_options(element value, const Path* at) {
  StreamOptions out;
  uint32_t seen = kStreamOptions.visit(
      read_object(value, at, "StreamOptions"), at,
      [&](int, element v, const Path* here) { out.include_usage = read_bool(v, here); }, &out.extra);
  kStreamOptions.require(seen, 1, at);
  return out;
}

Stop read_stop(element value, const Path* at) {
  if (value.type() == element_type::STRING) return {std::string(value.get_string().value_unsafe())};
  if (value.type() == element_type::ARRAY) return {read_list(value, at, "an array of strings", read_string)};
  fail(at, std::string(kNoStopForm));
}

constexpr std::string_view kRequestNames[] = {"model",  "messages",       "temperature", "top_p",       "max_tokens",
                                              "stream", "stream_options", "tools",       "tool_choice", "stop"};
constexpr Members kRequest(kRequestNames);

ChatCompletionRequest read_request(element value) {
  ChatCompletionRequest out;
  uint32_t seen = kRequest.visit(
      read_object(value, nullptr, "ChatCompletionRequest"), nullptr,
      [&](int i, element v, const Path* here) {
        if (i == 0) {
          out.model = read_string(v, here);
        } else if (i == 1) {
          out.messages = read_list(v, here, "an array", read_message);
        } else if (v.is_null()) {
          return;  // an optional member given as null is not set
        }
        switch (i) {
          case 2: out.temperature = read_f32(v, here); break;
          case 3: out.top_p = read_f32(v, here); break;
          case 4: out.max_tokens = read_u32(v, here); break;
          case 5: out.stream = read_bool(v, here); break;
          case 6: out.stream_options = read_stream_options(v, here); break;
          case 7: out.tools = read_list(v, here, "an array", read_tool); break;
          case 8: out.tool_choice = read_tool_choice(v, here); break;
          case 9: out.stop = read_stop(v, here); break;
          default: break;
        }
      },
      &out.extra);
  kRequest.require(seen, 2, nullptr);
  return out;
}

// Lifting long message texts out of the body.
//
// A coding agent's conversation is mostly long texts (code, tool results) full of escapes. The
// DOM decodes every one of them and the writer encodes it again, while the proxy reads only
// the newest user message and sizes. So before the parse, an on-demand pass finds the message
// texts whose literal is already spelled as the writer spells it; each is copied out, and the
// DOM parses a copy of the body in which each of them is "". That copy is as valid as the body
// and of the same shape, so every error and its message stay as they were. After the parse
// the lifted texts take the place of the empty ones in the records.

// Short literals are left to the parser: the gain is in the long ones.
constexpr size_t kLiftedLiteral = 256;
constexpr size_t kWholeContent = SIZE_MAX;

struct Lifted {
  size_t message;
  size_t part;  // kWholeContent for a content given as a string
  size_t at;    // where the literal lies in the body
  size_t size;
  size_t text_size;
};

using simdjson::ondemand::json_type;

// Finds the texts to lift, in document order.
class LiftFinder {
 public:
  LiftFinder(std::string_view body, std::vector<Lifted>& out) : body_(body), out_(out) {}

  // False when the body is not of a shape this pass follows; the caller then lifts nothing,
  // and the DOM reader sees the body whole and says what is wrong.
  bool find(simdjson::ondemand::document& doc) {
    simdjson::ondemand::object root;
    if (doc.get_object().get(root)) return false;
    bool seen = false;
    for (auto member : root) {
      simdjson::ondemand::field field;
      std::string_view key;
      if (std::move(member).get(field) || field.unescaped_key().get(key)) return false;
      if (key != "messages") continue;
      if (seen) return false;
      seen = true;
      simdjson::ondemand::array messages;
      if (field.value().get_array().get(messages)) return false;
      size_t index = 0;
      for (auto item : messages) {
        simdjson::ondemand::object message;
        if (item.get_object().get(message) || !in_message(message, index++)) return false;
      }
    }
    return true;
  }

 private:
  // A long string literal in the writer's spelling; nullopt for any other value.
  std::optional<Lifted> liftable(simdjson::ondemand::value value, size_t message, size_t part) {
    json_type type;
    if (value.type().get(type) || type != json_type::string) return std::nullopt;
    const std::string_view token = json::without_trailing_blanks(value.raw_json_token());
    if (token.size() < kLiftedLiteral) return std::nullopt;
    auto size = json::written_text_size(token);
    if (!size) return std::nullopt;
    return Lifted{message, part, static_cast<size_t>(token.data() - body_.data()), token.size(), *size};
  }

  // Only a message with one content is lifted from: the reader rejects any other.
  bool in_message(simdjson::ondemand::object message, size_t index) {
    const size_t before = out_.size();
    int contents = 0;
    for (auto member : message) {
      simdjson::ondemand::field field;
      std::string_view key;
      if (std::move(member).get(field) || field.unescaped_key().get(key)) return false;
      if (key != "content") continue;
      ++contents;
      simdjson::ondemand::value value = field.value();
      json_type type;
      if (value.type().get(type)) return false;
      if (type == json_type::string) {
        if (auto text = liftable(value, index, kWholeContent)) out_.push_back(std::move(*text));
      } else if (type == json_type::array) {
        simdjson::ondemand::array parts;
        if (value.get_array().get(parts)) return false;
        size_t part_index = 0;
        for (auto item : parts) {
          simdjson::ondemand::value part;
          if (item.get(part) || !in_part(part, index, part_index++)) return false;
        }
      }
    }
    if (contents != 1) out_.resize(before);
    return true;
  }

  // Only a part with one `type`, "text", and one `text` is a text part to the reader.
  bool in_part(simdjson::ondemand::value value, size_t message, size_t part) {
    json_type type;
    if (value.type().get(type)) return false;
    if (type != json_type::object) return true;
    simdjson::ondemand::object object;
    if (value.get_object().get(object)) return false;
    int types = 0;
    int texts = 0;
    bool of_text = false;
    std::optional<Lifted> text;
    for (auto member : object) {
      simdjson::ondemand::field field;
      std::string_view key;
      if (std::move(member).get(field) || field.unescaped_key().get(key)) return false;
      if (key == "type") {
        ++types;
        std::string_view tag;
        of_text = field.value().get_string().get(tag) == simdjson::SUCCESS && tag == "text";
      } else if (key == "text") {
        ++texts;
        text = liftable(field.value(), message, part);
      }
    }
    if (types == 1 && of_text && texts == 1 && text) out_.push_back(std::move(*text));
    return true;
  }

  std::string_view body_;
  std::vector<Lifted>& out_;
};

// The on-demand parser and the copy without the lifted texts are kept from request to request,
// like the DOM parser's buffers, but only up to this size: the parser keeps several bytes per
// byte of the largest body it has read, and a rare huge body should not stay with every thread.
constexpr size_t kKeptScratch = size_t{1} << 20;

thread_local std::optional<simdjson::ondemand::parser> lift_parser;
thread_local std::string rest;

void release_large_scratch() {
  if (lift_parser && lift_parser->capacity() > kKeptScratch) lift_parser.reset();
  if (rest.capacity() > kKeptScratch) std::string().swap(rest);
}

std::vector<Lifted> find_liftable(std::string& padded) {
  if (!lift_parser) lift_parser.emplace();
  std::vector<Lifted> lifted;
  simdjson::ondemand::document doc;
  if (lift_parser->iterate(padded.data(), padded.size(), padded.capacity()).get(doc) ||
      !LiftFinder(padded, lifted).find(doc)) {
    lifted.clear();
  }
  return lifted;
}

// The body with every lifted literal replaced by "": the same JSON but for those texts.
std::string& without_lifted(std::string_view body, const std::vector<Lifted>& lifted) {
  rest.clear();
  size_t from = 0;
  for (const Lifted& l : lifted) {
    rest.append(body, from, l.at - from).append("\"\"");
    from = l.at + l.size;
  }
  rest.append(body, from);
  return rest;
}

// Puts the lifted texts in the places the reader left empty; false if a place is not there
// as expected.
bool attach(ChatCompletionRequest& request, const std::shared_ptr<const std::string>& body,
            const std::vector<Lifted>& lifted) {
  for (const Lifted& l : lifted) {
    if (l.message >= request.messages.size() || !request.messages[l.message].content) return false;
    MessageContent& content = *request.messages[l.message].content;
    EncodedText* place = nullptr;
    if (l.part == kWholeContent) {
      place = std::get_if<EncodedText>(&content.value);
    } else if (auto* parts = std::get_if<std::vector<ContentPart>>(&content.value); parts && l.part < parts->size()) {
      auto* text = std::get_if<ContentPart::Text>(&(*parts)[l.part].value);
      if (text) place = &text->text;
    }
    if (!place || !place->empty()) return false;
    *place = EncodedText::in_body(body, l.at, l.size, l.text_size);
  }
  return true;
}

Result<ChatCompletionRequest, ParseError> read_body(const std::shared_ptr<std::string>& body,
                                                   std::vector<Lifted>& lifted) {
  // One parser per thread keeps its buffers from request to request; the read never suspends,
  // so no other task can use it meanwhile.
  thread_local simdjson::dom::parser parser;
  auto root = json::parse(parser, lifted.empty() ? *body : without_lifted(*body, lifted));
  if (root.error()) return ParseError{true, std::string(simdjson::error_message(root.error())), {}};
  try {
    ChatCompletionRequest request = read_request(root.value_unsafe());
    if (!attach(request, body, lifted)) {
      // Not expected; the body is read again as it came.
      lifted.clear();
      return read_body(body, lifted);
    }
    return request;
  } catch (ShapeError& e) {
    std::string message = e.path.empty() ? std::move(e.reason) : e.path + ": " + e.reason;
    return ParseError{false, std::move(message), std::move(e.path)};
  }
}

}  // namespace

Result<ChatCompletionRequest, ParseError> parse_chat_completion_request(std::string&& body) {
  json::ensure_padding(body);
  auto shared = std::make_shared<std::string>(std::move(body));
  std::vector<Lifted> lifted = find_liftable(*shared);
  auto result = read_body(shared, lifted);
  release_large_scratch();
  return result;
}

Result<ChatCompletionRequest, ParseError> parse_chat_completion_request(const std::string& body) {
  std::string copy;
  copy.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  copy.assign(body);
  return parse_chat_completion_request(std::move(copy));
}

}  // namespace quillmar::types
