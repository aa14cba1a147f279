#pragma once
// The few URL facts the proxy needs from configured upstream URLs, without a full URL parser:
// these URLs are only ever handed to the HTTP client whole.
#include <string>
#include <string_view>

namespace quillmar::base {

struct UrlParts {
  std::string_view scheme;     // without "://"; empty when the URL has none
  std::string_view authority;  // between "://" and the path, query or fragment
  size_t authority_start = 0;
};

UrlParts split_url(std::string_view url);

// The URL with its user-info, if any, replaced by "***" ("https://u:p@h/x" -> "https://***@h/x"),
// so that a message or log line shows that credentials were present but never what they are.
// The one way any URL is shown.
std::string redact_userinfo(std::string_view url);

}  // namespace quillmar::base
