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
  if (const auto* text = std::get_if<EncodedText>(&value)) return text->text();
  std::string joined;
  bool first = true;
  for (const auto& part : std::get<std::vector<ContentPart>>(value)) {
    const auto* text = std::get_if<ContentPart::Text>(&part.value);
    if (!text) continue;
    if (!first) joined.push_back('\n');
    first = false;
    joined += text->text.text();
  }
  return joined;
}

size_t MessageContent::text_size() const {
  if (const auto* text = std::get_if<EncodedText>(&value)) return text->size();
  size_t size = 0;
  bool first = true;
  for (const auto& part : std::get<std::vector<ContentPart>>(value)) {
    const auto* text = std::get_if<ContentPart::Text>(&part.value);
    if (!text) continue;
    size += text->text.size() + (first ? 0 : 1);
    first = false;
  }
  return size;
}

bool MessageContent::contains(std::string_view needle) const {
  return text_content().find(needle) != std::string::npos;
}

std::string ChatMessage::text_content() const { return content ? content->text_content() : std::string(); }

}  // namespace quillmar::types
