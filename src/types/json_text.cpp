#include "types/json_text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillmar::types::json {
namespace {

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

// Writes `n` bytes escaped, one table entry per byte and no branch on the byte. `out` needs
// room for 6 * n + 2.
inline char* put_each(char* out, const char* in, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const Escaped& e = kEscapes[static_cast<unsigned char>(in[i])];
    std::memcpy(out, e.text, 8);
    out += e.size;
  }
  return out;
}

// Plain text is scanned for the bytes to escape a block at a time: sixteen bytes with SSE2
// (every x86-64), eight in a machine word elsewhere. escape_bits() marks each byte of the
// block that needs escaping with one bit; index_of() tells the block offset of the lowest mark.
#if defined(__SSE2__)
constexpr size_t kBlock = 16;
using Marks = uint32_t;

inline Marks escape_bits(const char* in) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i below_space = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1f)), _mm_set1_epi8(0x1f));
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return static_cast<Marks>(_mm_movemask_epi8(_mm_or_si128(below_space, _mm_or_si128(quote, backslash))));
}
inline size_t index_of(Marks bits) { return static_cast<size_t>(std::countr_zero(bits)); }
#else
constexpr size_t kBlock = 8;
using Marks = uint64_t;

constexpr uint64_t kLows = 0x7f7f7f7f7f7f7f7fULL;

// The high bit of each byte of `w` that is zero, and no other bit.
inline uint64_t zero_bytes(uint64_t w) { return ~(((w & kLows) + kLows) | w | kLows); }

inline Marks escape_bits(const char* in) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  uint64_t w;
  std::memcpy(&w, in, 8);
  return zero_bytes(w & (kOnes * 0xe0)) | zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\'));
}
inline size_t index_of(Marks bits) {
  if constexpr (std::endian::native == std::endian::little) return static_cast<size_t>(std::countr_zero(bits)) / 8;
  return static_cast<size_t>(std::countl_zero(bits)) / 8;
}
#endif

// Clears the mark index_of() tells.
inline Marks without_first(Marks bits) {
  if constexpr (kBlock == 8 && std::endian::native == std::endian::big) {
    return bits & ~(Marks{1} << (63 - std::countl_zero(bits)));
  }
  return bits & (bits - 1);
}

}  // namespace

void Sink::grow(size_t n) {
  size_t used = static_cast<size_t>(pos_ - buffer_.data());
  buffer_.resize(std::max(buffer_.size() * 2, used + n));
  reset(used);
}

void Sink::string(std::string_view s) {
  // Room is made for the bytes as they are, and more only per block with escapes, so that a
  // text with few escapes stays within the estimated buffer.
  const char* in = s.data();
  const char* const end = in + s.size();
  reserve(s.size() + 2);
  *pos_++ = '"';
  // From here on there is room for every byte left plus the closing quote. Each block is
  // copied whole; after an escape the rest of the block is copied again behind it, from a load
  // that may reach one block further, hence two blocks left at least.
  while (static_cast<size_t>(end - in) >= 2 * kBlock) {
    Marks bits = escape_bits(in);
    if (bits == 0) {
      std::memcpy(pos_, in, kBlock);
      pos_ += kBlock;
      in += kBlock;
      continue;
    }
    // Each escape grows by five bytes at most; six-byte ones are written as eight.
    reserve(static_cast<size_t>(end - in) + 6 * kBlock + 8);
    std::memcpy(pos_, in, kBlock);
    size_t done = 0;  // bytes of the block written so far
    do {
      const size_t at = index_of(bits);
      pos_ += at - done;  // the plain bytes before it are in place from the last copy
      const Escaped& e = kEscapes[static_cast<unsigned char>(in[at])];
      std::memcpy(pos_, e.text, 8);
      pos_ += e.size;
      done = at + 1;
      std::memcpy(pos_, in + done, kBlock);
      bits = without_first(bits);
    } while (bits != 0);
    pos_ += kBlock - done;
    in += kBlock;
  }
  reserve(6 * 2 * kBlock + 8);
  pos_ = put_each(pos_, in, static_cast<size_t>(end - in));
  *pos_++ = '"';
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
