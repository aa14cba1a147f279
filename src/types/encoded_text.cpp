/*
 * Encodes plain text into an owned JSON literal, and recovers the text from that literal or from
 * one in a shared body.
 */
#include "types/encoded_text.hpp"

#include "types/json_text.hpp"

namespace quillmar::types {

EncodedText::EncodedText(std::string_view text) : text_size_(text.size()) {
  json::Sink out(text.size() + 2);
  out.string(text);
  own_ = out.take();
}

std::string EncodedText::text() const {
  const std::string_view literal = this->literal();
  // A text without escapes needs no decoding.
  if (literal.size() == text_size_ + 2) return std::string(literal.substr(1, text_size_));
  return json::text_of_written(literal);
}

}  // namespace quillmar::types
