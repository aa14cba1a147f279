// Pieces shared by the forwarding paths.
#include "config/auth.hpp"
#include "server/chat.hpp"

namespace quillmar::server {

uint64_t body_size_estimate(const std::vector<types::ChatMessage>& messages) {
  uint64_t total = 0;
  for (const auto& message : messages) total += message.text_content().size();
  return total;
}

std::optional<std::string> profile_name_for(const config::Config& config, std::optional<std::string_view> token) {
  if (const auto* profile = config::find_profile(config, token)) return profile->name;
  return std::nullopt;
}

void copy_rate_limit_headers(const net::Headers& from, net::Headers& to) {
  // Names keep the order of their first appearance, and each name's values their own order.
  std::vector<std::string> names;
  for (const auto& header : from) {
    std::string lower = net::to_lower(header.name);
    if (!lower.starts_with("x-ratelimit-") && !lower.starts_with("x-request-limit")) continue;
    bool seen = false;
    for (const auto& name : names) seen = seen || net::iequals(name, header.name);
    if (!seen) names.push_back(header.name);
  }
  for (const auto& name : names) {
    for (const auto& header : from) {
      if (net::iequals(header.name, name) && net::is_visible_ascii_or_tab(header.value)) {
        to.add(header.name, header.value);
      }
    }
  }
}

void relay_request_id(const net::Headers& from, net::Headers& to) {
  const std::string* request_id = from.find("x-request-id");
  if (request_id && net::is_visible_ascii_or_tab(*request_id)) to.add("x-request-id", *request_id);
}

net::Headers account_headers(const net::Headers& client) {
  net::Headers account;
  for (std::string_view name : {"openai-organization", "openai-project"}) {
    const std::string* value = client.find(name);
    if (value && net::is_visible_ascii_or_tab(*value)) account.add(std::string(name), *value);
  }
  return account;
}

void add_account_headers(const config::OutgoingCredentials& credentials, const net::Headers& account,
                         net::Headers& outgoing) {
  if (credentials.source != "client-passthrough") return;
  for (const auto& header : account) outgoing.add(header.name, header.value);
}

float seconds_since(std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<float>(elapsed).count();
}

net::Response answer(int status, std::string content_type, std::string body) {
  net::Response response;
  response.status = status;
  response.headers.add("content-type", std::move(content_type));
  response.body = std::move(body);
  return response;
}

net::Response plain_text(int status, std::string text) {
  return answer(status, "text/plain; charset=utf-8", std::move(text));
}

std::optional<net::Response> body_rejection(const net::Request& request) {
  if (request.body_status == net::BodyStatus::too_large) {
    return plain_text(413, "Failed to buffer the request body: length limit exceeded");
  }
  if (request.body_status == net::BodyStatus::read_error) {
    return plain_text(400, "Failed to buffer the request body: " + request.body_error);
  }
  return std::nullopt;
}

}  // namespace quillmar::server
