#include "types/chat.hpp"

namespace quillmar::types {

std::string_view role_name(MessageRole role) {
  switch (role) {
    case MessageRole::System: return "system";
    case MessageRole::Developer: return "developer";
    case MessageRole::User: return "user";
    case MessageRole::Assistant: return "assistant";
    case MessageRole::Tool: return "tool";
    case MessageRole::Function: return "function";
  }
  return "user";
}

std::string MessageContent::text_content() const {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  std::string joined;
  bool first = true;
  for (const auto& part : std::get<std::vector<ContentPart>>(value)) {
    const auto* text = std::get_if<ContentPart::Text>(&part.value);
    if (!text) continue;
    if (!first) joined.push_back('\n');
    first = false;
    joined += text->text;
  }
  return joined;
}

bool MessageContent::contains(std::string_view needle) const {
  // The text form is searched in place; only the parts form needs its text joined.
  if (const auto* text = std::get_if<std::string>(&value)) return text->find(needle) != std::string::npos;
  return text_content().find(needle) != std::string::npos;
}

std::string ChatMessage::text_content() const { return content ? content->text_content() : std::string(); }

}  // namespace quillmar::types
