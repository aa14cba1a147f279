#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmar::base {
namespace {

TEST(Text, IequalsIgnoresAsciiCaseOnlyInEveryBlockAndTail) {
  const std::string name = "X-RateLimit-Remaining-Tokens";  // three blocks of eight and a tail
  for (size_t at = 0; at < name.size(); ++at) {
    std::string lower = to_lower(name);
    EXPECT_TRUE(iequals(name, lower));
    // One differing byte anywhere, in a block or in the tail, makes them differ.
    lower[at] = '#';
    EXPECT_FALSE(iequals(name, lower)) << at;
  }
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  for (const Case& c : {Case{"", "", true}, Case{"a", "A", true}, Case{"ab", "a", false}, Case{"@", "`", false},
                        Case{"[", "{", false}, Case{"\xc3\x89", "\xc3\xa9", false}, Case{"content-type", "Content-Type", true}}) {
    EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
  EXPECT_TRUE(istarts_with("X-RATELIMIT-limit", "x-ratelimit-"));
  EXPECT_FALSE(istarts_with("x-ratelimi", "x-ratelimit-"));
}

TEST(Text, VisibleAsciiOrTabAtEveryPositionOfLongAndShortValues) {
  for (size_t length : {1u, 7u, 16u, 17u, 40u}) {
    const std::string clean(length, 'v');
    EXPECT_TRUE(is_visible_ascii_or_tab(clean));
    for (size_t at = 0; at < length; ++at) {
      for (int byte : {0x00, 0x0a, 0x0d, 0x1f, 0x7f, 0x80, 0xff}) {
        std::string value = clean;
        value[at] = static_cast<char>(byte);
        EXPECT_FALSE(is_visible_ascii_or_tab(value)) << length << " " << at << " " << byte;
      }
      for (char fine : {'\t', ' ', '~', '!'}) {
        std::string value = clean;
        value[at] = fine;
        EXPECT_TRUE(is_visible_ascii_or_tab(value)) << length << " " << at << " " << int(fine);
      }
    }
  }
  EXPECT_TRUE(is_visible_ascii_or_tab(""));
}

}  // namespace
}  // namespace quillmar::base
