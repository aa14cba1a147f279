#pragma once
// What a fuzz target does when a property fails: says which, with the values involved, and
// aborts, so that libFuzzer keeps the input as a crash.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(condition, ...)                                                       \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      ::fmt::print(stderr, "\nproperty failed: {} ({}:{})\n", #condition, __FILE__, __LINE__); \
      ::fmt::print(stderr, __VA_ARGS__);                                                 \
      ::fmt::print(stderr, "\n");                                                        \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace quillmar::fuzz {

// Bytes shown readably in a failure message.
inline std::string_view shown(std::string_view s, size_t limit = 400) { return s.substr(0, limit); }

}  // namespace quillmar::fuzz
