// Pieces shared by the forwarding paths.
#include "config/auth.hpp"
#include "server/chat.hpp"
#include "server/relay.hpp"

#include "log/log.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/container/small_vector.hpp>

#include <algorithm>

namespace quillmar::server {

Api chat_api(const config::Config& config) {
  return {"/chat/completions", config.llm.endpoint, types::UsageForm::chat, types::UsageForm::chat, "Fast routing"};
}

uint64_t body_size_estimate(const std::vector<types::ChatMessage>& messages) {
  uint64_t total = 0;
  for (const auto& message : messages) total += message.text_size();
  return total;
}

std::optional<std::string> profile_name_for(const config::Config& config, std::optional<std::string_view> token) {
  if (const auto* profile = config::find_profile(config, token)) return profile->name;
  return std::nullopt;
}

void copy_rate_limit_headers(const net::Headers& from, net::Headers& to) {
  // Only the rate-limit headers are compared with each other: a head has a dozen or more
  // headers, of which a handful are limits, and this runs on every answer.
  boost::container::small_vector<const net::Header*, 16> limits;
  for (const net::Header& header : from) {
    if (is_rate_limit_header(header.name)) limits.push_back(&header);
  }
  // Names keep the order of their first appearance, and each name's values their own order:
  // the first header of a name brings every later one of the same name along.
  for (auto first = limits.begin(); first != limits.end(); ++first) {
    auto same_name = [&](const net::Header* header) { return base::iequals(header->name, (*first)->name); };
    if (std::any_of(limits.begin(), first, same_name)) continue;  // already copied with its first
    for (auto header = first; header != limits.end(); ++header) {
      if ((header == first || same_name(*header)) && base::is_visible_ascii_or_tab((*header)->value)) {
        to.add((*header)->name, (*header)->value);
      }
    }
  }
}

awaitable<bool> client_went_away(std::string_view path, std::string_view model) {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() == boost::asio::cancellation_type::none) co_return false;
  LOG_DEBUG("quillmar::server", "Client went away before the upstream answered ({} model={})", path, model);
  co_return true;
}

void relay_request_id(const net::Headers& from, net::Headers& to) {
  const std::string* request_id = from.find("x-request-id");
  if (request_id && base::is_visible_ascii_or_tab(*request_id)) to.add("x-request-id", *request_id);
}

net::Headers account_headers(const net::Headers& client) {
  net::Headers account;
  for (std::string_view name : {"openai-organization", "openai-project"}) {
    const std::string* value = client.find(name);
    if (value && base::is_visible_ascii_or_tab(*value)) account.add(std::string(name), *value);
  }
  return account;
}

float seconds_since(std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<float>(elapsed).count();
}

}  // namespace quillmar::server
