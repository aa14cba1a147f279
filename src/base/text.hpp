#pragma once
// Small text helpers for protocol bytes (header names, tokens, URLs): ASCII only, no locale.
#include <string>
#include <string_view>

namespace quillmar::base {

constexpr char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal ignoring ASCII case. The length test is inline: header lookups compare a name with
// every header they pass, and most differ in length.
bool iequals_same_size(const char* a, const char* b, size_t size);
inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && iequals_same_size(a.data(), b.data(), a.size());
}
inline bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals_same_size(s.data(), prefix.data(), prefix.size());
}
std::string to_lower(std::string_view s);
// True when every byte is a horizontal tab or lies in 0x20..0x7E.
bool is_visible_ascii_or_tab(std::string_view s);
// Without leading and trailing spaces and tabs.
std::string_view trim(std::string_view s);

}  // namespace quillmar::base
