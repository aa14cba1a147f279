#pragma once
// Reading JSON with the simdjson DOM: the parse itself, with one repair for numbers the
// parser rejects, and the kept form of a generic value. Kept out of the public headers
// so that only the reader's sources see simdjson.
#include "types/json_text.hpp"

#include <simdjson.h>

#include <string>

namespace quillmar::types::json {

// Gives `text` the spare capacity the parsers read past its end; its size and contents stay.
void ensure_padding(std::string& text);

// An on-demand parser's raw token without the blanks that follow it up to the next token.
std::string_view without_trailing_blanks(std::string_view token);

// Parses `text` into `parser`. `text` gains capacity for the parser's padding when it lacks
// it; its size and contents stay. The parser rejects integers outside the 64-bit ranges,
// where a JSON reader is expected to read them as 64-bit floats: on a number error such
// integers are rewritten with ".0" in a copy and the copy is parsed instead.
simdjson::simdjson_result<simdjson::dom::element> parse(simdjson::dom::parser& parser, std::string& text);

// Writes `value` in the kept form (see JsonValue).
void write_kept_form(Sink& out, simdjson::dom::element value);

// A value as a shape error names it: "null", "boolean `true`", "integer `5`", "string \"…\"",
// "array", "object"; a long string is cut.
std::string describe(simdjson::dom::element value);

}  // namespace quillmar::types::json
