#pragma once
// A JSON value kept as the client gave it, for members that the request records do not name.
// These values are only ever written back, so they are held as their compact text rather than
// as a tree: one string per value instead of one allocation per node.
//
// Kept form: compact; the members of every object in the client's order; of a name repeated
// within one object a single member, standing where the name first appeared and holding the
// last value given (what JSON.parse, Python's json and most other readers make of it, so an
// upstream reads the same object from us as from the client); integers within the signed or
// unsigned 64-bit range with their digits; every other number as a 64-bit float in its
// shortest round-trip form, always recognisable as a float (1e3 -> 1000.0).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmar::types {

class JsonValue {
 public:
  JsonValue() : text_("null") {}

  // Reads a JSON text and brings it to the kept form; nullopt when it is not valid JSON.
  static std::optional<JsonValue> parse(std::string_view json);
  // Wraps text that is already in the kept form (as produced by this module's reader).
  static JsonValue from_kept_form(std::string text) { return JsonValue(std::move(text)); }

  const std::string& json() const { return text_; }
  bool is_null() const { return text_ == "null"; }

  friend bool operator==(const JsonValue&, const JsonValue&) = default;

 private:
  explicit JsonValue(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Kept members of one object by name, in the client's order, each name once (see above for a
// name the client repeated).
class JsonMap {
 public:
  using Member = std::pair<std::string, JsonValue>;
  using const_iterator = std::vector<Member>::const_iterator;

  const JsonValue* find(std::string_view name) const;
  // The member's value; throws std::out_of_range when there is none.
  const JsonValue& at(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // A name already present keeps its place and takes the new value; a new name goes last.
  void insert_or_assign(std::string_view name, JsonValue value);
  // Removes the member; false when there was none.
  bool erase(std::string_view name);

  size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }

  // For readers: append() takes the members of an object as they come, repeated names
  // included, and merge_repeated_names() then brings the map to one member per name. Checked
  // in one go, an object of many members costs no more than sorting their names.
  void append(std::string name, JsonValue value) { members_.emplace_back(std::move(name), std::move(value)); }
  void merge_repeated_names();

  friend bool operator==(const JsonMap&, const JsonMap&) = default;

 private:
  std::vector<Member> members_;
};

}  // namespace quillmar::types
