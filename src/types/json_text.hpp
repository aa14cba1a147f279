#pragma once
// The JSON text writer shared by the kept form of unnamed values and the request writer, and
// the check that a string literal is spelled as this writer spells it.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::types::json {

// Writes JSON text into one buffer through a plain pointer. The buffer is sized once from
// the caller's estimate and grows (doubling) only when the estimate was short.
class Sink {
 public:
  explicit Sink(size_t expected_size) { buffer_.resize(expected_size < 64 ? 64 : expected_size); reset(0); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // The text written so far; the sink is empty afterwards.
  std::string take() {
    buffer_.resize(static_cast<size_t>(pos_ - buffer_.data()));
    std::string out = std::move(buffer_);
    reset(0);
    return out;
  }

  // The text written so far, valid until the next write; clear() starts again, keeping the room.
  std::string_view view() const { return {buffer_.data(), static_cast<size_t>(pos_ - buffer_.data())}; }
  void clear() { pos_ = buffer_.data(); }

  void raw(char c) {
    reserve(1);
    *pos_++ = c;
  }
  void raw(std::string_view s) {
    reserve(s.size());
    std::memcpy(pos_, s.data(), s.size());
    pos_ += s.size();
  }
  // `s` as a JSON string literal, quotes included. Only '"', '\\' and control characters
  // are escaped; other bytes (UTF-8 included) pass as they are.
  void string(std::string_view s);
  // Shortest text that reads back to the same value, always recognisable as a float:
  // 1000.0, 0.7, 1e300, -0.0. Non-finite values have no JSON form and must not reach here.
  void floating(double value);
  void floating(float value);
  void integer(int64_t value);
  void integer(uint64_t value);
  void integer(uint32_t value) { integer(static_cast<uint64_t>(value)); }

  // Makes room for `n` more bytes.
  void reserve(size_t n) {
    if (static_cast<size_t>(end_ - pos_) < n) grow(n);
  }

 private:
  void grow(size_t n);
  void reset(size_t used) {
    pos_ = buffer_.data() + used;
    end_ = buffer_.data() + buffer_.size();
  }

  std::string buffer_;  // sized to its capacity; only [data, pos_) is written text
  char* pos_ = nullptr;
  char* end_ = nullptr;
};

// Of a string literal, quotes included: the size of its text when the literal is exactly what
// Sink::string writes for that text; nullopt for any other spelling (another escape of the
// same character, an unescaped control character, no quotes).
std::optional<size_t> written_text_size(std::string_view literal);

// The same check escape by escape, as written_text_size() makes it where the CPU lacks AVX2
// and for \u00XX escapes. Declared so that the tests hold the two against each other.
std::optional<size_t> written_text_size_each(std::string_view literal);

// The text of a literal that Sink::string wrote (see written_text_size).
std::string text_of_written(std::string_view literal);

}  // namespace quillmar::types::json
