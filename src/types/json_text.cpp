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
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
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

namespace {

// Whether the escape at `in`, within a literal ending at `end`, is the one the writer writes
// for the character it stands for; its size then goes to `size`.
inline bool is_written_escape(const char* in, const char* end, size_t& size) {
  if (*in != '\\' || end - in < 2) return false;  // a quote or a control byte left as it is
  switch (in[1]) {
    case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
      size = 2;
      return true;
    case 'u': break;
    default: return false;
  }
  // \u00XX, lower-case, for a control character that has no two-byte escape.
  if (end - in < 6 || in[2] != '0' || in[3] != '0' || (in[4] != '0' && in[4] != '1')) return false;
  const char low = in[5];
  int c = (in[4] - '0') * 16;
  if (low >= '0' && low <= '9') {
    c += low - '0';
  } else if (low >= 'a' && low <= 'f') {
    c += low - 'a' + 10;
  } else {
    return false;
  }
  size = 6;
  return kEscapes[static_cast<unsigned char>(c)].size == 6;
}

}  // namespace

std::optional<size_t> written_text_size_each(std::string_view literal) {
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return std::nullopt;
  const char* const end = literal.data() + literal.size() - 1;
  const char* next = literal.data() + 1;  // where the next unchecked byte is; escapes span blocks
  size_t added = 0;                       // bytes the escapes add to the text
  size_t size = 0;
  const char* block = next;
  for (; static_cast<size_t>(end - block) >= kBlock; block += kBlock) {
    for (Marks bits = escape_bits(block); bits != 0; bits = without_first(bits)) {
      const char* at = block + index_of(bits);
      if (at < next) continue;  // inside the escape before
      if (!is_written_escape(at, end, size)) return std::nullopt;
      next = at + size;
      added += size - 1;
    }
  }
  for (const char* at = std::max(block, next); at < end;) {
    if (kEscapes[static_cast<unsigned char>(*at)].size == 1) {
      ++at;
      continue;
    }
    if (!is_written_escape(at, end, size)) return std::nullopt;
    at += size;
    added += size - 1;
  }
  return literal.size() - 2 - added;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define QUILLMAR_WRITTEN_AVX2 1
namespace {

// The same check 64 bytes at a time and without a branch per escape, the way a JSON parser's
// first stage scans: a long conversation has an escape every twenty bytes or so, and a branch
// per escape costs more than a whole chunk. One bit per byte for backslashes, quotes and the
// letters of two-byte escapes; the escaped bytes follow from the backslashes, with a carry
// from chunk to chunk. Anything else (a \u escape, a stray quote) goes to the check above.

// The bytes that backslashes escape: the second of each pair in a run of backslashes, and the
// byte after a run of odd length. `carry` tells whether the chunk's first byte is escaped and
// is set for the next chunk.
inline uint64_t escaped_bits(uint64_t backslash, uint64_t& carry) {
  constexpr uint64_t kEven = 0x5555555555555555ULL;
  backslash &= ~carry;
  const uint64_t follows = (backslash << 1) | carry;
  const uint64_t odd_starts = backslash & ~kEven & ~follows;
  uint64_t even_sums = 0;
  carry = __builtin_add_overflow(odd_starts, backslash, &even_sums) ? 1 : 0;
  return (kEven ^ (even_sums << 1)) & follows;
}

struct Avx2Bits {
  uint64_t backslash;
  uint64_t quote;
  uint64_t named;  // '"', '\\', 'b', 'f', 'n', 'r', 't'
};

__attribute__((target("avx2"))) inline uint32_t avx2_mask(__m256i m) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(m));
}

// The letters of two-byte escapes by nibbles: each high nibble has a bit, and each low
// nibble the bits of the high nibbles it forms a letter with.
__attribute__((target("avx2"))) inline __m256i avx2_named(__m256i v) {
  const __m256i by_low = _mm256_setr_epi8(0, 0, 0b1101, 0, 0b1000, 0, 0b0100, 0, 0, 0, 0, 0, 0b0010, 0, 0b0100, 0,
                                          0, 0, 0b1101, 0, 0b1000, 0, 0b0100, 0, 0, 0, 0, 0, 0b0010, 0, 0b0100, 0);
  const __m256i by_high = _mm256_setr_epi8(0, 0, 0b0001, 0, 0, 0b0010, 0b0100, 0b1000, 0, 0, 0, 0, 0, 0, 0, 0,
                                           0, 0, 0b0001, 0, 0, 0b0010, 0b0100, 0b1000, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i low = _mm256_shuffle_epi8(by_low, _mm256_and_si256(v, nibble));
  const __m256i high = _mm256_shuffle_epi8(by_high, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
  const __m256i none = _mm256_cmpeq_epi8(_mm256_and_si256(low, high), _mm256_setzero_si256());
  return _mm256_xor_si256(none, _mm256_set1_epi8(-1));
}

// Text size of the literal's inner bytes, or SIZE_MAX when they need the one-by-one check.
__attribute__((target("avx2"))) size_t written_size_avx2(const char* in, size_t size) {
  uint64_t carry = 0;
  uint64_t odd = 0;  // bytes the fast check does not settle
  __m256i control = _mm256_setzero_si256();
  size_t escapes = 0;
  char tail[64];
  for (size_t done = 0; done < size; done += 64) {
    const char* chunk = in + done;
    if (size - done < 64) {
      // Padded with plain bytes: a backslash at the very end escapes one of them.
      std::memset(tail, 'a', sizeof tail);
      std::memcpy(tail, chunk, size - done);
      chunk = tail;
    }
    Avx2Bits bits{0, 0, 0};
    for (int half = 0; half < 2; ++half) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chunk + 32 * half));
      const int shift = 32 * half;
      bits.backslash |= static_cast<uint64_t>(avx2_mask(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')))) << shift;
      bits.quote |= static_cast<uint64_t>(avx2_mask(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')))) << shift;
      bits.named |= static_cast<uint64_t>(avx2_mask(avx2_named(v))) << shift;
      const __m256i below_space = _mm256_cmpeq_epi8(_mm256_max_epu8(v, _mm256_set1_epi8(0x1f)), _mm256_set1_epi8(0x1f));
      control = _mm256_or_si256(control, below_space);
    }
    const uint64_t escaped = escaped_bits(bits.backslash, carry);
    odd |= (escaped & ~bits.named) | (bits.quote & ~escaped);
    escapes += static_cast<size_t>(std::popcount(escaped));
  }
  // A carry left over is a backslash at the very end, which escapes the closing quote.
  if (odd != 0 || carry != 0 || avx2_mask(control) != 0) return SIZE_MAX;
  return size - escapes;
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace
#endif

std::optional<size_t> written_text_size(std::string_view literal) {
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return std::nullopt;
#if defined(QUILLMAR_WRITTEN_AVX2)
  if (has_avx2()) {
    const size_t size = written_size_avx2(literal.data() + 1, literal.size() - 2);
    if (size != SIZE_MAX) return size;
  }
#endif
  return written_text_size_each(literal);
}

std::string text_of_written(std::string_view literal) {
  std::string text;
  text.reserve(literal.size());
  const char* in = literal.data() + 1;
  const char* const end = literal.data() + literal.size() - 1;
  while (in < end) {
    const char* escape = static_cast<const char*>(std::memchr(in, '\\', static_cast<size_t>(end - in)));
    if (!escape) escape = end;
    text.append(in, escape);
    if (escape == end) break;
    if (escape[1] == 'u') {  // \u00XX, lower-case
      const int low = escape[5] <= '9' ? escape[5] - '0' : escape[5] - 'a' + 10;
      text.push_back(static_cast<char>((escape[4] - '0') * 16 + low));
      in = escape + 6;
      continue;
    }
    static constexpr std::string_view kNamed = "\"\\bfnrt";
    static constexpr std::string_view kByte = "\"\\\b\f\n\r\t";
    text.push_back(kByte[kNamed.find(escape[1])]);
    in = escape + 2;
  }
  return text;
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
