/*
 * Maps intents to their names through a table indexed by the enum value, and compares configured
 * names against that table.
 */
#include "types/intent.hpp"

#include <array>

namespace quillmar::types {

namespace {

constexpr std::array<std::string_view, kIntentCount> kNames = {
    "SHELL", "SIMPLE_CODE", "DEBUG", "ARCHITECTURE", "EXPLORATION", "REVIEW", "META", "VISION", "UNKNOWN",
};

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view intent_name(Intent intent) {
  // A value outside the table, such as 12, gives the last name, UNKNOWN; a negative one wraps to a
  // huge index and does too.
  const auto index = static_cast<std::size_t>(intent);
  return index < kNames.size() ? kNames[index] : kNames.back();
}

bool intent_name_matches(std::string_view configured_name, Intent intent) {
  const std::string_view name = intent_name(intent);
  // Equal lengths keep both indexes below in range.
  if (configured_name.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (ascii_lower(configured_name[i]) != ascii_lower(name[i])) return false;
  }
  return true;
}

}  // namespace quillmar::types
