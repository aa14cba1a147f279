#pragma once
// A text held as its JSON string literal, quotes included, spelled exactly as the request
// writer spells it. A conversation's long texts are written on to an upstream on every turn
// but read only in part (the newest user message, sizes), so the reader keeps a literal the
// client already spelled this way as it came, and the text is decoded only when it is read.
#include <cstddef>
#include <string>
#include <string_view>

namespace quillmar::types {

class EncodedText {
 public:
  EncodedText() : literal_("\"\"") {}
  // Encodes plain text.
  EncodedText(std::string_view text);                                // NOLINT: implicit by design
  EncodedText(const std::string& text) : EncodedText(std::string_view(text)) {}  // NOLINT
  EncodedText(const char* text) : EncodedText(std::string_view(text)) {}         // NOLINT

  // Takes a literal already in the writer's spelling, whose text has `text_size` bytes (as
  // json::written_text_size tells).
  static EncodedText from_written(std::string literal, size_t text_size) {
    EncodedText out;
    out.literal_ = std::move(literal);
    out.text_size_ = text_size;
    return out;
  }

  std::string text() const;
  size_t size() const { return text_size_; }
  bool empty() const { return text_size_ == 0; }
  // The literal, quotes included, ready to be written.
  const std::string& literal() const { return literal_; }

  // One text has one spelling, so equal literals mean equal texts.
  bool operator==(const EncodedText&) const = default;

 private:
  std::string literal_;
  size_t text_size_ = 0;
};

}  // namespace quillmar::types
