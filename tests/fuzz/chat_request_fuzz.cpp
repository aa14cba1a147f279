// The chat-completion request reader and writer (src/types), as every request body meets them.
//
// Properties checked for every input:
//  - the reader leaves the body's bytes as they came (it only pads past its end);
//  - an accepted body, written with to_json, reads back to an equal record, and writing that
//    record again gives the same bytes;
//  - a rejection says why. A syntax error (the body is not JSON) has a message and no path,
//    since there is no member to name. A shape error has a reason, and a path exactly when the
//    body is a JSON object: the path then starts at one of the request's own members (unknown
//    members are kept, never rejected) and the message is "<path>: <reason>". Only a body
//    whose JSON value is not an object is rejected with an empty path, its message the reason.
#include "fuzz_check.hpp"
#include "types/chat.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using quillmar::fuzz::shown;
using quillmar::types::parse_chat_completion_request;
using quillmar::types::to_json;

constexpr std::string_view kRequestMembers[] = {"model",          "messages", "temperature", "top_p",
                                                "max_tokens",     "stream",   "stream_options",
                                                "tools",          "tool_choice", "stop"};

bool starts_at_request_member(std::string_view path) {
  for (std::string_view name : kRequestMembers) {
    if (path.starts_with(name) && (path.size() == name.size() || path[name.size()] == '.' || path[name.size()] == '['))
      return true;
  }
  return false;
}

// The first byte after JSON's insignificant whitespace.
char first_significant(std::string_view body) {
  size_t at = body.find_first_not_of(" \t\n\r");
  return at == std::string_view::npos ? '\0' : body[at];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string body(input);
  auto parsed = parse_chat_completion_request(body);
  FUZZ_CHECK(body == input, "the reader changed the body");

  if (!parsed) {
    const auto& error = parsed.error();
    FUZZ_CHECK(!error.message.empty(), "rejected without a message");
    if (error.syntax) {
      FUZZ_CHECK(error.path.empty(), "syntax error with a path {:?}", error.path);
      return 0;
    }
    if (first_significant(input) == '{') {
      FUZZ_CHECK(starts_at_request_member(error.path), "shape error of an object body with path {:?} (message {:?})",
                 error.path, error.message);
      FUZZ_CHECK(error.message.starts_with(error.path + ": ") && error.message.size() > error.path.size() + 2,
                 "message {:?} is not \"<path>: <reason>\" for path {:?}", error.message, error.path);
    } else {
      FUZZ_CHECK(error.path.empty(), "body that is no object rejected with path {:?}", error.path);
    }
    return 0;
  }

  const std::string written = to_json(parsed.value());
  std::string reread_body = written;
  auto reread = parse_chat_completion_request(reread_body);
  FUZZ_CHECK(reread.ok(), "written request {:?} was rejected: {:?}", shown(written), reread.error().message);
  FUZZ_CHECK(reread.value() == parsed.value(), "written request {:?} reads back to another record", shown(written));
  const std::string rewritten = to_json(reread.value());
  FUZZ_CHECK(rewritten == written, "writing again gave {:?} instead of {:?}", shown(rewritten), shown(written));
  return 0;
}
