// Caller authorization and the choice of upstream credentials (src/config/auth, upstream):
// the authorization header of a request, its bearer token, the API-key profile it names, the
// upstream a model resolves to and the credentials sent there.
//
// The input is read as a small request and configuration: up to four headers (names mostly
// spellings of "authorization"), up to four profiles (keys sometimes equal to the token the
// first header carries), up to three upstreams, and a model name. Properties:
//  - the authorization value is the first header of that name, ASCII case ignored, and only
//    when every byte is a tab or visible ASCII;
//  - the bearer token is what follows exactly "Bearer " or "bearer ", and such a value always
//    gives one;
//  - the profile found is the first whose key equals the token, and none when no key does;
//  - a caller is let in exactly when no profile is configured or the token names one;
//  - the upstream chosen is the default URL or one of the configured upstreams, whole; without
//    a profile, the first upstream listing the model when there is one;
//  - credentials: a configured API key replaces the client's authorization, which is passed
//    on only when the upstream has none.
#include "config/auth.hpp"
#include "net/http.hpp"
#include "fuzz_check.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace quillmar;
using quillmar::fuzz::shown;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool names_authorization(std::string_view name) {
  constexpr std::string_view kName = "authorization";
  return name.size() == kName.size() && std::equal(name.begin(), name.end(), kName.begin(),
                                                   [](char a, char b) { return lower(a) == b; });
}

bool tab_or_visible(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

std::string header_name(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0: return "authorization";
    case 1: return "Authorization";
    case 2: return "AUTHORIZATION";
    case 3: return "x-api-key";
    default: return in.ConsumeRandomLengthString(20);
  }
}

std::string header_value(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: return "Bearer " + in.ConsumeRandomLengthString(40);
    case 1: return "bearer " + in.ConsumeRandomLengthString(40);
    default: return in.ConsumeRandomLengthString(48);
  }
}

std::optional<std::string> maybe_string(FuzzedDataProvider& in, size_t most) {
  if (!in.ConsumeBool()) return std::nullopt;
  return in.ConsumeRandomLengthString(most);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);

  net::Headers headers;
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) headers.add(header_name(in), header_value(in));
  // What a profile key would have to be to match the first header.
  std::string first_token;
  if (!headers.empty()) {
    std::string_view v = headers.items().front().value;
    first_token = std::string(v.size() >= 7 ? v.substr(7) : v);
  }

  config::Config config;
  const std::string upstream_names[] = {"a", "b", "local"};
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    config::UpstreamConfig upstream;
    upstream.name = in.ConsumeBool() ? upstream_names[in.ConsumeIntegralInRange(0, 2)] : in.ConsumeRandomLengthString(8);
    upstream.url = in.ConsumeRandomLengthString(40);
    upstream.api_key = maybe_string(in, 20);
    upstream.user_agent = maybe_string(in, 20);
    for (int m = in.ConsumeIntegralInRange(0, 3); m > 0; --m) upstream.models.push_back(in.ConsumeRandomLengthString(8));
    config.upstreams.push_back(std::move(upstream));
  }
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
    config::ApiKeyProfile profile;
    profile.name = in.ConsumeRandomLengthString(8);
    profile.key = in.ConsumeBool() ? first_token : in.ConsumeRandomLengthString(40);
    for (int m = in.ConsumeIntegralInRange(0, 3); m > 0; --m)
      profile.chain.push_back(in.ConsumeBool() ? upstream_names[in.ConsumeIntegralInRange(0, 2)]
                                               : in.ConsumeRandomLengthString(8));
    config.api_key_profiles.push_back(std::move(profile));
  }
  const std::string model = in.ConsumeRandomLengthString(8);

  // The authorization value.
  const net::Header* first_named = nullptr;
  for (const auto& header : headers) {
    if (names_authorization(header.name)) {
      first_named = &header;
      break;
    }
  }
  const auto authorization = config::authorization_value(headers.value("authorization"));
  if (first_named && tab_or_visible(first_named->value)) {
    FUZZ_CHECK(authorization && authorization->data() == first_named->value.data() &&
                   authorization->size() == first_named->value.size(),
               "the authorization value is not the first such header's {:?}", shown(first_named->value));
  } else {
    FUZZ_CHECK(!authorization, "an authorization value {:?} where there is none usable", shown(*authorization));
  }

  // The bearer token.
  const auto token = config::bearer_token(authorization);
  if (authorization && (authorization->starts_with("Bearer ") || authorization->starts_with("bearer "))) {
    FUZZ_CHECK(token && *token == authorization->substr(7), "no or the wrong token from {:?}", shown(*authorization));
  } else {
    FUZZ_CHECK(!token, "a token {:?} from {:?}", shown(*token), authorization ? shown(*authorization) : "nothing");
  }

  // The profile and the admission.
  const config::ApiKeyProfile* profile = config::find_profile(config, token);
  const config::ApiKeyProfile* expected = nullptr;
  if (token) {
    for (const auto& p : config.api_key_profiles) {
      if (p.key == *token) {
        expected = &p;
        break;
      }
    }
  }
  FUZZ_CHECK(profile == expected, "profile found is not the first whose key equals the token");
  const bool admitted = config::check_auth(headers.value("authorization"), config).ok();
  FUZZ_CHECK(admitted == (config.api_key_profiles.empty() || profile != nullptr), "admitted: {}, profile found: {}",
             admitted, profile != nullptr);

  // The upstream and its credentials.
  const config::UpstreamSelection selection = config.resolve_upstream(model, token);
  const config::UpstreamSelection by_default{config.server.upstream_url, std::nullopt, std::nullopt};
  bool known = selection == by_default;
  for (const auto& u : config.upstreams) known |= selection == config::UpstreamSelection{u.url, u.api_key, u.user_agent};
  FUZZ_CHECK(known, "the selection {:?} is neither the default nor a configured upstream", shown(selection.url));
  if (!profile) {
    for (const auto& u : config.upstreams) {
      if (std::find(u.models.begin(), u.models.end(), model) == u.models.end()) continue;
      FUZZ_CHECK((selection == config::UpstreamSelection{u.url, u.api_key, u.user_agent}),
                 "model {:?} did not go to the first upstream listing it", shown(model));
      break;
    }
  }

  const auto credentials = config::upstream_credentials(selection, authorization);
  FUZZ_CHECK(credentials.user_agent == selection.user_agent, "user agent not the upstream's");
  if (selection.api_key) {
    FUZZ_CHECK(credentials.authorization == "Bearer " + *selection.api_key && credentials.source == "upstream-config",
               "the upstream's key was not sent");
  } else if (authorization) {
    FUZZ_CHECK(credentials.authorization == std::string(*authorization) && credentials.source == "client-passthrough",
               "the client's authorization was not passed on");
  } else {
    FUZZ_CHECK(!credentials.authorization && credentials.source == "none", "credentials made up");
  }
  return 0;
}
