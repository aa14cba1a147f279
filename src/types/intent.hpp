#pragma once
// Intents of a chat-completion request and the result of classifying one.
#include <cstddef>
#include <string>
#include <string_view>

namespace quillmar::types {

// The declared order is fixed: it is the index order of the name table.
enum class Intent {
  Shell,
  SimpleCode,
  Debug,
  Architecture,
  Exploration,
  Review,
  Meta,
  Vision,
  Unknown,
};

inline constexpr std::size_t kIntentCount = 9;

// The canonical upper-case name ("SHELL", "SIMPLE_CODE", ...), the only text form of an intent.
std::string_view intent_name(Intent intent);

// Whether a configured name ("shell", "Shell") denotes the intent: same length as the
// canonical name and equal to it ignoring ASCII case.
bool intent_name_matches(std::string_view configured_name, Intent intent);

struct IntentClassification {
  Intent intent = Intent::Unknown;
  // Single precision on purpose: callers compare it with the configured 32-bit threshold,
  // so 0.8 meets a threshold of 0.8.
  float confidence = 0.0f;
  // Which rule fired; diagnostic only.
  std::string reason;
};

}  // namespace quillmar::types
