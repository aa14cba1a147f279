#include "types/json_text.hpp"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

namespace quillmar::types::json {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Whether any of the eight bytes of `w` is a control character, '"' or '\\'.
inline bool needs_escape(uint64_t w) {
  uint64_t below_space = (w - kOnes * 0x20) & ~w;
  uint64_t quote = w ^ (kOnes * '"');
  uint64_t backslash = w ^ (kOnes * '\\');
  uint64_t has_quote = (quote - kOnes) & ~quote;
  uint64_t has_backslash = (backslash - kOnes) & ~backslash;
  return ((below_space | has_quote | has_backslash) & kHighs) != 0;
}

// Escape text per byte: 0 for bytes that pass, 'u' for \u00XX, else the letter after '\'.
constexpr std::array<char, 256> make_escapes() {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}
constexpr std::array<char, 256> kEscapes = make_escapes();

// Lays out the shortest round-trip digits of `value` the way common JSON writers do: plain
// decimals while the number has at most `max_integer_digits` digits before the point
// (1000.0, 0.7, 0.00012), scientific beyond (1e300, 1.5e-7, 1.8446744073709552e19).
template <class F>
void append_floating(std::string& out, F value, int max_integer_digits) {
  assert(std::isfinite(value));
  char buf[64];
  // Scientific without a precision gives the shortest digits that read back to `value`.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  assert(ec == std::errc());
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[32];
  int n = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;  // 'e'
  if (*p == '+') ++p;
  int exponent = 0;
  std::from_chars(p, end, exponent);
  const int point = exponent + 1;  // digits before the decimal point
  if (point >= n && point <= max_integer_digits) {
    out.append(digits, n);
    out.append(point - n, '0');
    out += ".0";
  } else if (point > 0 && point <= max_integer_digits) {
    out.append(digits, point);
    out.push_back('.');
    out.append(digits + point, n - point);
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(-point, '0');
    out.append(digits, n);
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    append_int(out, exponent);
  }
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;  // start of bytes not yet copied
  while (p < end) {
    if (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (!needs_escape(w)) {
        p += 8;
        continue;
      }
    }
    const char* stop = end - p >= 8 ? p + 8 : end;
    for (; p < stop; ++p) {
      unsigned char c = static_cast<unsigned char>(*p);
      char escape = kEscapes[c];
      if (escape == 0) continue;
      out.append(run, p);
      run = p + 1;
      if (escape == 'u') {
        static constexpr char kHex[] = "0123456789abcdef";
        char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(u, sizeof u);
      } else {
        char pair[2] = {'\\', escape};
        out.append(pair, sizeof pair);
      }
    }
  }
  out.append(run, end);
  out.push_back('"');
}

void append_double(std::string& out, double value) { append_floating(out, value, 16); }
void append_float(std::string& out, float value) { append_floating(out, value, 13); }

void append_int(std::string& out, int64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void append_uint(std::string& out, uint64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

}  // namespace quillmar::types::json
