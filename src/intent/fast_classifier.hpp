#pragma once
// Keyword classifier that labels a request with an intent from its newest user message.
#include "types/chat.hpp"
#include "types/intent.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace quillmar::intent {

class FastClassifier {
 public:
  // Never fails, has no side effects and logs nothing: it runs inline on every request
  // considered for fast local routing.
  static types::IntentClassification classify_fast(const std::vector<types::ChatMessage>& messages);
  // The same reading of the newest user text itself, for APIs without chat messages; nullopt
  // when there is no user input or its content is empty.
  static types::IntentClassification classify_fast(std::optional<std::string_view> newest_user_text);
};

}  // namespace quillmar::intent
