#include "types/encoded_text.hpp"

#include "types/json_text.hpp"

namespace quillmar::types {

EncodedText::EncodedText(std::string_view text) : text_size_(text.size()) {
  json::Sink out(text.size() + 2);
  out.string(text);
  literal_ = out.take();
}

std::string EncodedText::text() const {
  // Most texts need no decoding at all.
  if (literal_.size() == text_size_ + 2) return literal_.substr(1, text_size_);
  return json::text_of_written(literal_);
}

}  // namespace quillmar::types
