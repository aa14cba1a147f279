#pragma once
// A JSON value kept as it came but in canonical form, for members that the request records
// do not name. These values are only ever written back, so they are held as their compact
// text rather than as a tree: one string per value instead of one allocation per node.
//
// Canonical form: compact; the members of every object sorted by name (byte order), of a
// name repeated within one object only the last occurrence kept; integers within the signed
// or unsigned 64-bit range with their digits; every other number as a 64-bit float in its
// shortest round-trip form, always recognisable as a float (1e3 -> 1000.0).
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::types {

class JsonValue {
 public:
  JsonValue() : text_("null") {}

  // Reads a JSON text and brings it to canonical form; nullopt when it is not valid JSON.
  static std::optional<JsonValue> parse(std::string_view json);
  // Wraps text that is already canonical (as produced by this module's reader).
  static JsonValue from_canonical(std::string text) { return JsonValue(std::move(text)); }

  const std::string& json() const { return text_; }
  bool is_null() const { return text_ == "null"; }

  friend bool operator==(const JsonValue&, const JsonValue&) = default;

 private:
  explicit JsonValue(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Retained members by name. Their order is not kept; they are written sorted by name.
using JsonMap = std::map<std::string, JsonValue, std::less<>>;

}  // namespace quillmar::types
