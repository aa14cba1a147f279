#pragma once
// The chat-completion request as the proxy reads it from a client and writes it towards an
// upstream. Members a record names are typed; the request and each message also keep the
// members they do not name, so that protocol extensions reach the upstream untouched.
#include "error/result.hpp"
#include "types/json_value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillmar::types {

enum class MessageRole { System, User, Assistant, Tool };

// "system", "user", "assistant", "tool".
std::string_view role_name(MessageRole role);

struct ImageUrl {
  std::string url;
  std::optional<std::string> detail;
  bool operator==(const ImageUrl&) const = default;
};

// One element of a message's parts form, told apart by its `type` member.
struct ContentPart {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct ImageUrl {
    types::ImageUrl image_url;
    bool operator==(const ImageUrl&) const = default;
  };
  std::variant<Text, ImageUrl> value;
  bool operator==(const ContentPart&) const = default;

  static ContentPart text(std::string text) { return {Text{std::move(text)}}; }
  static ContentPart image(std::string url) { return {ImageUrl{{std::move(url), std::nullopt}}}; }
};

// Either plain text or a list of parts.
struct MessageContent {
  std::variant<std::string, std::vector<ContentPart>> value;

  MessageContent() = default;
  MessageContent(std::string text) : value(std::move(text)) {}                // NOLINT: implicit by design
  MessageContent(std::vector<ContentPart> parts) : value(std::move(parts)) {}  // NOLINT

  // The plain text: the string itself, or the text parts in order joined by one line feed.
  std::string text_content() const;
  // Whether text_content() holds `needle`, byte for byte.
  bool contains(std::string_view needle) const;

  bool operator==(const MessageContent&) const = default;
};

struct ToolCallFunction {
  std::string name;
  std::string arguments;  // encoded JSON, passed on as it came
  bool operator==(const ToolCallFunction&) const = default;
};

struct ToolCall {
  std::string id;
  std::string type;
  ToolCallFunction function;
  bool operator==(const ToolCall&) const = default;
};

struct ChatMessage {
  MessageRole role = MessageRole::User;
  // Unset only on an assistant message that carries tool_calls; then `content_null` tells
  // whether the client sent null (written back as null) or left the member out.
  std::optional<MessageContent> content;
  bool content_null = false;
  std::optional<std::string> name;
  std::optional<std::string> tool_call_id;
  std::optional<std::vector<ToolCall>> tool_calls;
  JsonMap extra;

  // The content's plain text; empty when there is no content.
  std::string text_content() const;

  bool operator==(const ChatMessage&) const = default;
};

struct ToolFunction {
  std::string name;
  std::string description;
  JsonValue parameters;  // any JSON value, null included
  bool operator==(const ToolFunction&) const = default;
};

struct Tool {
  std::string type;
  ToolFunction function;
  bool operator==(const Tool&) const = default;
};

struct ToolChoiceFunction {
  std::string name;
  bool operator==(const ToolChoiceFunction&) const = default;
};

struct ToolChoiceObject {
  std::string type;
  ToolChoiceFunction function;
  bool operator==(const ToolChoiceObject&) const = default;
};

// A bare string ("auto", "none", "required", not checked) or an object naming a function.
struct ToolChoice {
  std::variant<std::string, ToolChoiceObject> value;
  bool operator==(const ToolChoice&) const = default;
};

struct StreamOptions {
  bool include_usage = false;
  bool operator==(const StreamOptions&) const = default;
};

struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<uint32_t> max_tokens;
  std::optional<bool> stream;
  std::optional<StreamOptions> stream_options;
  std::optional<std::vector<Tool>> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<std::vector<std::string>> stop;
  JsonMap extra;
  bool operator==(const ChatCompletionRequest&) const = default;
};

// Why a body was not accepted. `syntax` is set when the body is not JSON at all; otherwise
// the JSON does not have the request's shape and `path` names the failing member
// (e.g. "messages[0].content"; empty for the body itself).
struct ParseError {
  bool syntax = false;
  std::string message;  // "<path>: <reason>", or just the reason when the path is empty
  std::string path;
};

// Reads a request body. The body may be padded in place for the parser (its size and
// contents stay as they are); with 64 spare bytes of capacity nothing is reallocated.
Result<ChatCompletionRequest, ParseError> parse_chat_completion_request(std::string& body);

// Compact JSON: the members of each record in declared order, unset optional members left
// out, retained members after the named ones.
std::string to_json(const ChatCompletionRequest& request);

}  // namespace quillmar::types
