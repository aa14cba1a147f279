// URLs taken apart for logging and relaying (src/server): the reachability probe's target, the
// redaction of credentials in a logged URL, and the Ollama base URL.
//
// The first byte chooses what the rest is:
//  0: any text as a URL. The probe target is "host:port" (it has a ':'), and holds none of
//     '@', '/', '?', '#' (no user-info, no path); a URL without '@' is logged as it is.
//  1: a URL with credentials, "<scheme>://<user>:<password>@<rest>", user and password from
//     the characters a URL's user-info may hold. Redaction and the probe target do not depend
//     on the credentials: both equal what the same URL gives without them. In particular the
//     redacted URL does not contain the password, unless the rest of the URL or the "***"
//     that stands for the credentials does.
//  2: a configuration. The Ollama base URL is a prefix of the first upstream named "local" or
//     else of llm.endpoint, and does not end in '/'.
#include "base/url.hpp"
#include "fuzz_check.hpp"
#include "server/models.hpp"
#include "server/probe.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace quillmar;
using quillmar::fuzz::shown;

// Letters for a scheme, and what RFC 3986 allows in user-info: unreserved characters,
// percent-encodings, sub-delimiters (and ':' between user and password).
constexpr std::string_view kSchemeChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";
constexpr std::string_view kUserinfoChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~%!$&'()*+,;=";

std::string drawn_from(FuzzedDataProvider& in, std::string_view alphabet, size_t most) {
  std::string raw = in.ConsumeRandomLengthString(most);
  for (char& c : raw) c = alphabet[static_cast<unsigned char>(c) % alphabet.size()];
  return raw;
}

void check_any_url(std::string_view url) {
  const std::string target = server::probe_target(url);
  FUZZ_CHECK(target.find_first_of("@/?#") == std::string::npos, "probe target {:?} of {:?}", shown(target), shown(url));
  FUZZ_CHECK(target.find(':') != std::string::npos, "probe target {:?} has no port", shown(target));
  const std::string redacted = base::redact_userinfo(url);
  if (url.find('@') == std::string_view::npos)
    FUZZ_CHECK(redacted == url, "{:?} without credentials logged as {:?}", shown(url), shown(redacted));
}

void check_credentials(FuzzedDataProvider& in) {
  static const std::string kSchemes[] = {"http", "https", "HTTPS"};
  const std::string scheme = in.ConsumeBool() ? kSchemes[in.ConsumeIntegralInRange(0, 2)]
                                              : drawn_from(in, kSchemeChars, 8);
  const std::string user = drawn_from(in, kUserinfoChars, 16);
  std::string password = drawn_from(in, kUserinfoChars, 24);
  if (in.ConsumeBool()) password += ':' + drawn_from(in, kUserinfoChars, 8);  // ':' is allowed past the first
  if (password.empty()) return;
  const std::string rest = in.ConsumeRemainingBytesAsString();

  const std::string url = scheme + "://" + user + ":" + password + "@" + rest;
  const std::string without = scheme + "://" + rest;
  const std::string marked = scheme + "://***@" + rest;  // what redaction is to make of `url`
  check_any_url(url);

  const std::string redacted = base::redact_userinfo(url);
  const std::string redacted_without = base::redact_userinfo(marked);
  FUZZ_CHECK(redacted == redacted_without, "{:?} redacted as {:?}, but as {:?} without its credentials", shown(url),
             shown(redacted), shown(redacted_without));
  // A password that the rest of the URL or the marker itself holds ("*") shows anyway.
  FUZZ_CHECK(redacted.find(password) == std::string::npos || marked.find(password) != std::string::npos,
             "{:?} redacted as {:?} shows the password", shown(url), shown(redacted));
  FUZZ_CHECK(redacted.find("***@") != std::string::npos, "{:?} redacted as {:?}", shown(url), shown(redacted));

  const std::string target = server::probe_target(url);
  FUZZ_CHECK(target == server::probe_target(without), "probe target {:?} of {:?} depends on the credentials",
             shown(target), shown(url));
}

void check_ollama_base(FuzzedDataProvider& in) {
  config::Config config;
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    config::UpstreamConfig upstream;
    upstream.name = in.ConsumeBool() ? "local" : in.ConsumeRandomLengthString(8);
    upstream.url = in.ConsumeRandomLengthString(64);
    config.upstreams.push_back(std::move(upstream));
  }
  config.llm.endpoint = in.ConsumeRemainingBytesAsString();
  std::string_view source = config.llm.endpoint;
  for (const auto& upstream : config.upstreams) {
    if (upstream.name == "local") {
      source = upstream.url;
      break;
    }
  }
  const std::string base = server::ollama_base_url(config);
  FUZZ_CHECK(source.starts_with(base), "base URL {:?} is not a prefix of {:?}", shown(base), shown(source));
  FUZZ_CHECK(!base.ends_with('/'), "base URL {:?} of {:?} ends in '/'", shown(base), shown(source));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: check_any_url(in.ConsumeRemainingBytesAsString()); break;
    case 1: check_credentials(in); break;
    default: check_ollama_base(in); break;
  }
  return 0;
}
