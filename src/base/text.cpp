#include "base/text.hpp"

#include <cstring>

namespace quillmar::base {

bool iequals_same_size(const char* a, const char* b, size_t size) {
  // Names mostly arrive in the case they are looked up in: eight equal bytes at a time, and
  // byte by byte only where they differ.
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    if (std::memcmp(a + i, b + i, 8) == 0) continue;
    for (size_t j = i; j < i + 8; ++j) {
      if (lower_ascii(a[j]) != lower_ascii(b[j])) return false;
    }
  }
  for (; i < size; ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

bool is_visible_ascii_or_tab(std::string_view s) {
  // Without an early exit the compiler checks sixteen bytes at a time; a failing value is rare.
  unsigned char bad = 0;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    bad |= static_cast<unsigned char>((u != '\t') & (static_cast<unsigned char>(u - 0x20) > 0x5E));
  }
  return bad == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace quillmar::base
