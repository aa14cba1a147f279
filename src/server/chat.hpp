#pragma once
// The chat-completion paths: entry and routing, whole answers (local, remote, bypass, and the
// local-to-remote fallback), streamed answers, and the local server's context budget.
#include "error/error.hpp"
#include "net/http.hpp"
#include "server/answers.hpp"
#include "server/app_state.hpp"
#include "server/routing.hpp"
#include "types/chat.hpp"
#include "types/usage.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::server {

using boost::asio::awaitable;

class RequestMeter;

// Who sent a request, as the forwarding paths need it.
struct Caller {
  std::optional<std::string> authorization;  // the first authorization header, when usable
  std::optional<std::string> profile;        // name of the caller's API-key profile
  net::Headers account;                      // account_headers() of the request
  RequestMeter* meter = nullptr;             // the request's metrics; every upstream exchange goes through it

  std::optional<std::string_view> authorization_view() const {
    return authorization ? std::optional<std::string_view>(*authorization) : std::nullopt;
  }
};

// Route handler of "/v1/chat/completions": intake (content type, body, JSON) then the handler.
awaitable<net::Response> chat_completions_route(const AppState& state, net::Request& request, RequestMeter& meter);

awaitable<Result<net::Response>> chat_completions_handler(const AppState& state, const net::Headers& headers,
                                                          types::ChatCompletionRequest request, RequestMeter& meter);

// A whole answer to a routed request.
awaitable<Result<net::Response>> whole_chat_completion(const AppState& state, types::ChatCompletionRequest request,
                                                       const Caller& caller, ChatRoute route);
// A streamed answer to a routed request.
awaitable<Result<net::Response>> stream_chat_completions(const AppState& state, types::ChatCompletionRequest request,
                                                         const Caller& caller, ChatRoute route);

// The local budget in tokens: max_context × 3 ÷ 4, without overflow for huge values.
uint64_t local_budget(uint64_t max_context);
std::vector<types::ChatMessage> truncate_for_local(const std::vector<types::ChatMessage>& messages,
                                                   uint64_t budget_tokens);
// Local chat templates know no developer role: towards the local server a developer message
// goes as a system message.
void send_developer_as_system(std::vector<types::ChatMessage>& messages);
// True when the kept conversation can be sent to the local server: it holds a user message.
bool has_user_message(const std::vector<types::ChatMessage>& messages);
// The body for the local server: the request with the local model and, when given, the
// conversation cut to its budget. The request itself is left as it was.
std::string local_body(types::ChatCompletionRequest& request, const config::Config& config,
                       std::vector<types::ChatMessage>* local_messages);
// Sends a whole request to the local server's `url` and relays its answer, its usage read in
// `usage_form`.
awaitable<Result<net::Response>> local_llm_passthrough(const AppState& state, std::string_view url, std::string body,
                                                       const Caller& caller, types::UsageForm usage_form);

// Shared pieces of the forwarding paths.
// The model name used upstream and in statistics for a requested model (as requested).
std::string modified_model_name(std::string_view model);
uint64_t body_size_estimate(const std::vector<types::ChatMessage>& messages);
std::optional<std::string> profile_name_for(const config::Config& config, std::optional<std::string_view> token);
// Copies x-ratelimit-* / x-request-limit* headers with clean values, in upstream order.
void copy_rate_limit_headers(const net::Headers& from, net::Headers& to);
// The first x-request-id of the server that answered, when its value is clean, so that the
// client's SDK can name the request to that server's operators.
void relay_request_id(const net::Headers& from, net::Headers& to);
// The client's openai-organization and openai-project headers (first value of each, when
// clean). They choose the account that pays, so they go upstream only with the client's own
// authorization, never with a configured key (see remote_request).
net::Headers account_headers(const net::Headers& client);
float seconds_since(std::chrono::steady_clock::time_point start);
// When the coroutine's client has gone away, logs that at DEBUG and returns true: the failure
// that follows is our own abandon of the upstream, not the upstream's fault.
awaitable<bool> client_went_away(std::string_view path, std::string_view model);

}  // namespace quillmar::server
