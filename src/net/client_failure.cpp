/*
 * Builds the ClientError values that report a failed outgoing request, each with a message and a
 * debug text, and causes where there are any. The flags are set apart from the wording, and a URL
 * goes through base::redact_userinfo before it enters either text.
 */
#include "net/client_failure.hpp"

#include "base/text.hpp"
#include "base/url.hpp"

#include <fmt/format.h>

namespace quillmar::net::detail {

ClientError client_failure(CURLcode code, bool after_head, bool connect, std::string_view detail,
                           std::string_view method, std::string_view url) {
  ClientError e;
  e.timeout = code == CURLE_OPERATION_TIMEDOUT;
  // Once the head has arrived this stays false whatever the caller passed: a timeout then sets
  // timeout and body, not connect.
  e.connect = !after_head && connect;
  e.decode = code == CURLE_BAD_CONTENT_ENCODING;
  e.body = after_head;
  const std::string shown = base::redact_userinfo(url);
  if (!after_head) {
    e.message = fmt::format("error sending request for url ({})", shown);
  } else if (e.decode) {
    e.message = fmt::format("error decoding response body from url ({})", shown);
  } else {
    e.message = fmt::format("error reading response body from url ({})", shown);
  }
  e.causes.emplace_back(curl_easy_strerror(code));
  const std::string_view trimmed = base::trim(detail);
  // curl's text was added just above, so front() exists; a blank detail, or one repeating that
  // text, adds no second cause.
  if (!trimmed.empty() && trimmed != e.causes.front()) e.causes.emplace_back(trimmed);
  e.debug = fmt::format(
      "ClientError {{ curl_code: {} ({}), method: {}, url: {}, detail: {:?}, connect: {}, timeout: {}, body: {}, "
      "decode: {} }}",
      static_cast<int>(code), curl_easy_strerror(code), method, shown, trimmed, e.connect, e.timeout, e.body,
      e.decode);
  return e;
}

ClientError simple_failure(std::string message, std::string cause, std::string_view method, std::string_view url) {
  ClientError e;
  e.message = std::move(message);
  e.debug = fmt::format("ClientError {{ method: {}, url: {}, cause: {:?} }}", method, base::redact_userinfo(url), cause);
  // Moved only after the debug text has read it.
  e.causes.push_back(std::move(cause));
  return e;
}

ClientError taken_error() {
  // No causes are added, so readers of the list must accept an empty one.
  ClientError e;
  e.message = "response body already taken";
  e.debug = "ClientError { body already taken }";
  e.body = true;
  return e;
}

}  // namespace quillmar::net::detail
