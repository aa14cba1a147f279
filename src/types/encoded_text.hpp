#pragma once
// A text held as its JSON string literal, quotes included, spelled exactly as the request
// writer spells it. A conversation's long texts are written on to an upstream on every turn
// but read only in part (the newest user message, sizes), so the reader keeps a literal the
// client already spelled this way where it came, in the request's body, and the text is
// decoded only when it is read.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quillmar::types {

class EncodedText {
 public:
  EncodedText() : own_("\"\"") {}
  // Encodes plain text.
  EncodedText(std::string_view text);                                            // NOLINT: implicit by design
  EncodedText(const std::string& text) : EncodedText(std::string_view(text)) {}  // NOLINT
  EncodedText(const char* text) : EncodedText(std::string_view(text)) {}         // NOLINT

  // The literal at [at, at + size) of `body`, already in the writer's spelling, whose text has
  // `text_size` bytes (as json::written_text_size tells). The body is shared, not copied.
  static EncodedText in_body(std::shared_ptr<const std::string> body, size_t at, size_t size, size_t text_size) {
    EncodedText out;
    out.body_ = std::move(body);
    out.at_ = at;
    out.literal_size_ = size;
    out.text_size_ = text_size;
    return out;
  }

  std::string text() const;
  size_t size() const { return text_size_; }
  bool empty() const { return text_size_ == 0; }
  // The literal, quotes included, ready to be written.
  std::string_view literal() const {
    return body_ ? std::string_view(*body_).substr(at_, literal_size_) : std::string_view(own_);
  }

  // One text has one spelling, so equal literals mean equal texts.
  friend bool operator==(const EncodedText& a, const EncodedText& b) { return a.literal() == b.literal(); }

 private:
  std::string own_;                          // the literal, unless it lies in a body
  std::shared_ptr<const std::string> body_;  // or the body that holds it
  size_t at_ = 0;
  size_t literal_size_ = 0;
  size_t text_size_ = 0;
};

}  // namespace quillmar::types
