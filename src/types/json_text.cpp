#include "types/json_text.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>

namespace quillmar::types::json {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Non-zero when one of the eight bytes of `w` needs escaping (a control character, '"', '\\').
inline uint64_t escape_marks(uint64_t w) {
  uint64_t below_space = (w - kOnes * 0x20) & ~w;
  uint64_t quote = w ^ (kOnes * '"');
  uint64_t backslash = w ^ (kOnes * '\\');
  uint64_t has_quote = (quote - kOnes) & ~quote;
  uint64_t has_backslash = (backslash - kOnes) & ~backslash;
  return (below_space | has_quote | has_backslash) & kHighs;
}

// What each byte becomes inside a string literal: itself, a two-byte escape or \u00XX.
struct Escaped {
  char text[8];
  uint32_t size;
};

constexpr std::array<Escaped, 256> make_escapes() {
  std::array<Escaped, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = {{static_cast<char>(c)}, 1};
  constexpr char kHex[] = "0123456789abcdef";
  for (int c = 0; c < 0x20; ++c) table[c] = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}, 6};
  table['\b'] = {{'\\', 'b'}, 2};
  table['\f'] = {{'\\', 'f'}, 2};
  table['\n'] = {{'\\', 'n'}, 2};
  table['\r'] = {{'\\', 'r'}, 2};
  table['\t'] = {{'\\', 't'}, 2};
  table['"'] = {{'\\', '"'}, 2};
  table['\\'] = {{'\\', '\\'}, 2};
  return table;
}
constexpr std::array<Escaped, 256> kEscapes = make_escapes();

// Writes `n` bytes escaped, one table entry per byte and no branch on the byte, which keeps
// text dense with escapes (source code) fast. `out` needs room for 6 * n + 2.
inline char* put_each(char* out, const char* in, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const Escaped& e = kEscapes[static_cast<unsigned char>(in[i])];
    std::memcpy(out, e.text, 8);
    out += e.size;
  }
  return out;
}

// Escapes `n` bytes from `in` to `out`, which has room for 6 * n + 2, and returns the end.
char* put_escaped(char* out, const char* in, size_t n) {
  const char* const end = in + n;
  while (end - in >= 8) {
    uint64_t w;
    std::memcpy(&w, in, 8);
    if (escape_marks(w) == 0) {
      std::memcpy(out, in, 8);
      out += 8;
    } else {
      out = put_each(out, in, 8);
    }
    in += 8;
  }
  return put_each(out, in, static_cast<size_t>(end - in));
}

}  // namespace

void Sink::grow(size_t n) {
  size_t used = static_cast<size_t>(pos_ - buffer_.data());
  buffer_.resize(std::max(buffer_.size() * 2, used + n));
  reset(used);
}

void Sink::string(std::string_view s) {
  // Room is made per block, not for the whole string at six times its size, so that a long
  // text with few escapes stays within the estimated buffer.
  constexpr size_t kBlock = 512;
  raw('"');
  const char* in = s.data();
  size_t left = s.size();
  while (left > 0) {
    size_t n = left < kBlock ? left : kBlock;
    reserve(6 * n + 2);
    pos_ = put_escaped(pos_, in, n);
    in += n;
    left -= n;
  }
  raw('"');
}

// Lays out the shortest round-trip digits of `value` the way common JSON writers do: plain
// decimals while the number has at most `max_integer_digits` digits before the point
// (1000.0, 0.7, 0.00012), scientific beyond (1e300, 1.5e-7, 1.8446744073709552e19).
template <class F>
char* put_floating(char* out, F value, int max_integer_digits) {
  assert(std::isfinite(value));
  char buf[64];
  // Scientific without a precision gives the shortest digits that read back to `value`.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  assert(ec == std::errc());
  const char* p = buf;
  if (*p == '-') {
    *out++ = '-';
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
    out = std::copy(digits, digits + n, out);
    out = std::fill_n(out, point - n, '0');
    *out++ = '.';
    *out++ = '0';
  } else if (point > 0 && point <= max_integer_digits) {
    out = std::copy(digits, digits + point, out);
    *out++ = '.';
    out = std::copy(digits + point, digits + n, out);
  } else if (point > -5 && point <= 0) {
    *out++ = '0';
    *out++ = '.';
    out = std::fill_n(out, -point, '0');
    out = std::copy(digits, digits + n, out);
  } else {
    *out++ = digits[0];
    if (n > 1) {
      *out++ = '.';
      out = std::copy(digits + 1, digits + n, out);
    }
    *out++ = 'e';
    out = std::to_chars(out, out + 8, exponent).ptr;
  }
  return out;
}

// Longest layouts: "-0.0000" and 17 digits, or 17 digits with 16 zeros, point and sign.
constexpr size_t kMaxFloatText = 48;

void Sink::floating(double value) {
  reserve(kMaxFloatText);
  pos_ = put_floating(pos_, value, 16);
}

void Sink::floating(float value) {
  reserve(kMaxFloatText);
  pos_ = put_floating(pos_, value, 13);
}

void Sink::integer(int64_t value) {
  reserve(24);
  pos_ = std::to_chars(pos_, pos_ + 24, value).ptr;
}

void Sink::integer(uint64_t value) {
  reserve(24);
  pos_ = std::to_chars(pos_, pos_ + 24, value).ptr;
}

}  // namespace quillmar::types::json
