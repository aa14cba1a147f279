#pragma once
// Pieces of JSON text shared by the canonical form of retained values and the request writer.
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmar::types::json {

// Appends `s` as a JSON string literal, quotes included. Only '"', '\\' and control
// characters are escaped; other bytes (UTF-8 included) pass as they are.
void append_string(std::string& out, std::string_view s);

// Shortest text that reads back to the same value, always recognisable as a float:
// 1000.0, 0.7, 1e300, -0.0. Non-finite values have no JSON form and must not reach here.
void append_double(std::string& out, double value);
void append_float(std::string& out, float value);

void append_int(std::string& out, int64_t value);
void append_uint(std::string& out, uint64_t value);

// Upper bound of the text appended by append_string for a string of `n` bytes with no
// escapes, used to size the output buffer before writing.
constexpr size_t plain_string_size(size_t n) { return n + 2; }

}  // namespace quillmar::types::json
