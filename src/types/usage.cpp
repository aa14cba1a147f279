#include "types/usage.hpp"

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <cstring>
#include <string>

namespace quillmar::types {
namespace {

std::optional<uint64_t> count_of(simdjson::dom::element value) {
  switch (value.type()) {
    case simdjson::dom::element_type::UINT64: return value.get_uint64().value_unsafe();
    case simdjson::dom::element_type::INT64: {
      int64_t n = value.get_int64().value_unsafe();
      if (n < 0) return std::nullopt;
      return static_cast<uint64_t>(n);
    }
    default: return std::nullopt;
  }
}

Usage usage_of(simdjson::dom::element root) {
  Usage usage;
  simdjson::dom::object usage_object;
  if (root["usage"].get(usage_object) != simdjson::SUCCESS) return usage;
  simdjson::dom::element value;
  if (usage_object["prompt_tokens"].get(value) == simdjson::SUCCESS) usage.prompt_tokens = count_of(value);
  if (usage_object["completion_tokens"].get(value) == simdjson::SUCCESS) usage.completion_tokens = count_of(value);
  return usage;
}

std::optional<uint64_t> count_of(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
  return std::nullopt;
}

// simdjson rejects integers beyond the 64-bit ranges although they are valid JSON; such a
// document is read again by a parser that keeps them as floats (which never count).
std::optional<Usage> read_with_big_numbers(std::string_view text) {
  auto root = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (root.is_discarded()) return std::nullopt;
  Usage usage;
  if (!root.is_object()) return usage;
  auto found = root.find("usage");
  if (found == root.end() || !found->is_object()) return usage;
  if (auto p = found->find("prompt_tokens"); p != found->end()) usage.prompt_tokens = count_of(*p);
  if (auto c = found->find("completion_tokens"); c != found->end()) usage.completion_tokens = count_of(*c);
  return usage;
}

std::optional<Usage> parse_padded(simdjson::dom::parser& parser, const char* data, size_t size, std::string_view text) {
  simdjson::dom::element root;
  auto error = parser.parse(data, size, false).get(root);
  if (error == simdjson::NUMBER_ERROR) return read_with_big_numbers(text);
  if (error != simdjson::SUCCESS) return std::nullopt;
  return usage_of(root);
}

}  // namespace

struct UsageReader::Impl {
  simdjson::dom::parser parser;
  std::string padded;  // the document followed by the parser's padding
};

UsageReader::UsageReader() : impl_(std::make_unique<Impl>()) {}
UsageReader::~UsageReader() = default;
UsageReader::UsageReader(UsageReader&&) noexcept = default;
UsageReader& UsageReader::operator=(UsageReader&&) noexcept = default;

std::optional<Usage> UsageReader::read(std::string_view json) {
  std::string& padded = impl_->padded;
  // Resizing only ever grows the buffer, so a stream of small events allocates once.
  if (padded.size() < json.size() + simdjson::SIMDJSON_PADDING) padded.resize(json.size() + simdjson::SIMDJSON_PADDING);
  std::memcpy(padded.data(), json.data(), json.size());
  std::memset(padded.data() + json.size(), 0, simdjson::SIMDJSON_PADDING);
  return parse_padded(impl_->parser, padded.data(), json.size(), json);
}

std::optional<Usage> read_usage(std::string_view json_body) {
  simdjson::padded_string padded(json_body);
  simdjson::dom::parser parser;
  return parse_padded(parser, padded.data(), padded.size(), json_body);
}

}  // namespace quillmar::types
