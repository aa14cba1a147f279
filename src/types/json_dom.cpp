/*
 * Parses JSON text with simdjson and writes the resulting tree back in one compact kept form.
 * parse() pads the text and, after a number error, tries again with oversized integers turned into
 * floating point. The tree then goes through a recursive writer that settles repeated names in
 * each object, using a member list shared by all writers on a thread. JsonValue::parse joins both
 * steps and keeps only the written text, while describe() words a single value for a message.
 */
#include "types/json_dom.hpp"

#include "types/json_names.hpp"
#include "types/json_value.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmar::types::json {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Needs a non-empty token. Negative ones are tried as int64_t, the others as uint64_t, so
// 18446744073709551615 fits and 18446744073709551616 does not. The end check demands that the
// whole token was read.
bool fits_64_bits(std::string_view integer) {
  if (integer.front() == '-') {
    int64_t v;
    auto [end, ec] = std::from_chars(integer.data(), integer.data() + integer.size(), v);
    return ec == std::errc() && end == integer.data() + integer.size();
  }
  uint64_t v;
  auto [end, ec] = std::from_chars(integer.data(), integer.data() + integer.size(), v);
  return ec == std::errc() && end == integer.data() + integer.size();
}

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Copies `text` with ".0" after every integer literal outside the 64-bit ranges; false when
// there is none. Strings are skipped whole, so their contents are never touched.
bool widen_big_integers(std::string_view text, std::string& out) {
  // Stays false when nothing was widened; the caller then knows that a second parse would see the
  // same text.
  bool changed = false;
  out.reserve(text.size() + 64);
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      // The loop stops on the closing quote, or at or just past the end if the string is not
      // closed, for instance after a final backslash. The clamp keeps the copy inside the text.
      j = std::min(j + 1, text.size());
      out.append(text, i, j - i);
      i = j;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t j = i;
      while (j < text.size() && is_number_byte(text[j])) ++j;
      std::string_view token = text.substr(i, j - i);
      out.append(token);
      // Tokens with a fraction, an exponent or a misplaced sign are copied unchanged, so a
      // malformed one like 1-2 is still there for the parser to reject.
      bool integer = token.find_first_of(".eE+") == std::string_view::npos &&
                     token.find('-', 1) == std::string_view::npos && token != "-";
      if (integer && !fits_64_bits(token)) {
        out += ".0";
        changed = true;
      }
      i = j;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return changed;
}

// Writes values in the kept form. One scratch list of members serves every level: each object
// pushes its members at the end and pops them when done.
class KeptFormWriter {
 public:
  explicit KeptFormWriter(Sink& out) : out_(out) {}

  // Calls itself for nested values. Each case reads the value as the type just checked, which is
  // why value_unsafe() can be used without testing for an error.
  void write(element value) {
    switch (value.type()) {
      case element_type::ARRAY: {
        out_.raw('[');
        bool first = true;
        simdjson::dom::array items = value.get_array().value_unsafe();
        for (element item : items) {
          if (!first) out_.raw(',');
          first = false;
          write(item);
        }
        out_.raw(']');
        break;
      }
      case element_type::OBJECT:
        write_object(value);
        break;
      case element_type::INT64:
        out_.integer(value.get_int64().value_unsafe());
        break;
      case element_type::UINT64:
        out_.integer(value.get_uint64().value_unsafe());
        break;
      case element_type::DOUBLE:
        out_.floating(value.get_double().value_unsafe());
        break;
      case element_type::STRING:
        out_.string(value.get_string().value_unsafe());
        break;
      case element_type::BOOL:
        out_.raw(value.get_bool().value_unsafe() ? "true" : "false");
        break;
      case element_type::NULL_VALUE:
        out_.raw("null");
        break;
    }
  }

 private:
  void member(std::string_view key, element value, bool first) {
    if (!first) out_.raw(',');
    out_.string(key);
    out_.raw(':');
    write(value);
  }

  void write_object(element value) {
    // Members of the enclosing objects lie below this index and those of nested objects will be
    // pushed above, so one object's members are found as begin + i.
    const size_t begin = members_.size();
    simdjson::dom::object fields = value.get_object().value_unsafe();
    for (auto field : fields) members_.emplace_back(field.key, field.value);
    const size_t count = members_.size() - begin;
    auto name_at = [&members = members_, begin](size_t i) { return members[begin + i].first; };
    out_.raw('{');
    std::vector<uint32_t> source;
    if (!plan_repeated_names(count, name_at, source)) {
      // Key and value are passed by copy. Writing a nested object may grow members_ and move its
      // storage, so a reference or iterator into the list must not be held across this call.
      for (size_t i = 0; i < count; ++i) member(members_[begin + i].first, members_[begin + i].second, i == 0);
    } else {
      bool first = true;
      for (size_t i = 0; i < count; ++i) {
        if (source[i] == kDropped) continue;
        // The name comes from position i and the value from position source[i]. With names a, b, a
        // and a source of 2, 1, kDropped, the first a is written with the third member's value,
        // then b.
        member(members_[begin + i].first, members_[begin + source[i]].second, first);
        first = false;
      }
    }
    out_.raw('}');
    // Drops this object's members so that the enclosing object finds the list as it left it.
    // Shrinking keeps the capacity.
    members_.resize(begin);
  }

  Sink& out_;
  // Grows to the most members open at once and keeps its room from value to value.
  static thread_local std::vector<std::pair<std::string_view, element>> members_;
};

thread_local std::vector<std::pair<std::string_view, element>> KeptFormWriter::members_;

}  // namespace

// simdjson may read past the end of its input, so that many bytes must be allocated behind it. The
// contents and size stay the same, but reserve() can move the buffer and invalidate views into it.
void ensure_padding(std::string& text) {
  if (text.capacity() - text.size() < simdjson::SIMDJSON_PADDING) {
    text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  }
}

// Returns a shorter view of the same bytes: 12 followed by a space and a newline becomes 12, and a
// token of blanks only becomes empty.
std::string_view without_trailing_blanks(std::string_view token) {
  while (!token.empty() && std::string_view(" \t\n\r").find(token.back()) != std::string_view::npos) {
    token.remove_suffix(1);
  }
  return token;
}

// The returned element lives in the parser's document, so the parser must outlive it and must not
// parse again while it is in use. The text is taken by mutable reference only because its buffer
// may grow.
simdjson::simdjson_result<element> parse(simdjson::dom::parser& parser, std::string& text) {
  ensure_padding(text);
  auto result = parser.parse(text.data(), text.size(), false);
  if (result.error() != simdjson::NUMBER_ERROR) return result;
  std::string widened;
  // With .0 added, 18446744073709551616 is read as a double and may lose precision. If no integer
  // was too big, the number error has another cause and the first result stands.
  if (!widen_big_integers(text, widened)) return result;
  ensure_padding(widened);
  // The parser copies every string it keeps, so the document does not refer to `widened`.
  return parser.parse(widened.data(), widened.size(), false);
}

void write_kept_form(Sink& out, element value) { KeptFormWriter(out).write(value); }

namespace {

// `s` as a JSON string literal.
std::string quoted(std::string_view s) {
  Sink out(s.size() + 2);
  out.string(s);
  return out.take();
}

}  // namespace

std::string describe(element value) {
  Sink number(32);
  switch (value.type()) {
    case element_type::NULL_VALUE: return "null";
    case element_type::BOOL: return value.get_bool().value_unsafe() ? "boolean `true`" : "boolean `false`";
    case element_type::INT64:
      number.integer(value.get_int64().value_unsafe());
      return "integer `" + number.take() + "`";
    case element_type::UINT64:
      number.integer(value.get_uint64().value_unsafe());
      return "integer `" + number.take() + "`";
    case element_type::DOUBLE:
      number.floating(value.get_double().value_unsafe());
      return "floating point `" + number.take() + "`";
    case element_type::STRING: {
      // Long texts are cut, on a character boundary, to keep the message readable.
      constexpr size_t kShown = 60;
      std::string_view s = value.get_string().value_unsafe();
      if (s.size() <= kShown) return "string " + quoted(s);
      // Here s[60] exists, as the text is longer than 60 bytes. Bytes of the form 10xxxxxx
      // continue a UTF-8 character, so if a three-byte character starts at 59, n steps back from
      // 60 to 59 and the whole character is left out. Quoting comes after the cut, so an escape is
      // not split.
      size_t n = kShown;
      while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
      return "string " + quoted(s.substr(0, n)) + "...";
    }
    case element_type::ARRAY: return "array";
    case element_type::OBJECT: return "object";
  }
  return "a value";
}


}  // namespace quillmar::types::json

namespace quillmar::types {

std::optional<JsonValue> JsonValue::parse(std::string_view json) {
  // A copy of its own is needed because the view's buffer cannot be padded. Parser and tree end
  // with this call, so the value is written out as text first: {"a": 1 } is kept as {"a":1}.
  std::string text(json);
  simdjson::dom::parser parser;
  auto root = json::parse(parser, text);
  if (root.error()) return std::nullopt;
  json::Sink kept(json.size());
  json::write_kept_form(kept, root.value_unsafe());
  return JsonValue(kept.take());
}

}  // namespace quillmar::types
