#include "base/url.hpp"

namespace quillmar::base {

UrlParts split_url(std::string_view url) {
  UrlParts parts;
  size_t separator = url.find("://");
  if (separator != std::string_view::npos) {
    parts.scheme = url.substr(0, separator);
    parts.authority_start = separator + 3;
  }
  std::string_view rest = url.substr(parts.authority_start);
  parts.authority = rest.substr(0, rest.find_first_of("/?#"));
  return parts;
}

std::string redact_userinfo(std::string_view url) {
  UrlParts parts = split_url(url);
  size_t at = parts.authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string redacted(url.substr(0, parts.authority_start));
  redacted += "***";
  redacted += url.substr(parts.authority_start + at);
  return redacted;
}

}  // namespace quillmar::base
