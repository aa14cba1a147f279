#pragma once
// Who the caller is (API-key profiles) and which credentials a remote request carries.
#include "config/config.hpp"
#include "error/error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quillmar::config {

// The value of the request's first "authorization" header when every byte is a tab or lies in
// 0x20..0x7E; nullopt when absent or unusable. An empty value is present.
std::optional<std::string_view> authorization_value(std::optional<std::string_view> first_header_value);

// The token after exactly "Bearer " or "bearer "; nullopt for every other value.
std::optional<std::string_view> bearer_token(std::optional<std::string_view> authorization);

// The first profile in file order whose key equals the token. Every key is compared in
// constant time so that the answer's timing does not reveal how much of a key was guessed.
const ApiKeyProfile* find_profile(const Config& config, std::optional<std::string_view> token);

// Accepts every caller when no profiles are configured, else only a known bearer token.
// `first_header_value`: the value of the request's first "authorization" header, if any.
Result<Ok, Error> check_auth(std::optional<std::string_view> first_header_value, const Config& config);

// The authorization and user-agent headers of a request to a remote upstream, and which
// case applied: "upstream-config", "client-passthrough" or "none".
struct OutgoingCredentials {
  std::optional<std::string> authorization;
  std::optional<std::string> user_agent;
  std::string_view source = "none";
};

OutgoingCredentials upstream_credentials(const UpstreamSelection& selection,
                                         std::optional<std::string_view> client_authorization);

}  // namespace quillmar::config
