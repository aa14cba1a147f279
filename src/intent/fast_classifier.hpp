#pragma once
// Keyword classifier that labels a request with an intent from its newest user message.
#include "types/chat.hpp"
#include "types/intent.hpp"

#include <vector>

namespace quillmar::intent {

class FastClassifier {
 public:
  // Never fails, has no side effects and logs nothing: it runs inline on every request
  // considered for fast local routing.
  static types::IntentClassification classify_fast(const std::vector<types::ChatMessage>& messages);
};

}  // namespace quillmar::intent
