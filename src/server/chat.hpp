#pragma once
// The chat-completion paths: entry and routing, remote forwarding (whole and streamed),
// and the local LLM passthrough with its context budget.
#include "error/error.hpp"
#include "net/http.hpp"
#include "server/app_state.hpp"
#include "server/metrics.hpp"
#include "types/chat.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::server {

using boost::asio::awaitable;
using Authorization = std::optional<std::string>;

// Route handler of "/v1/chat/completions": intake (content type, body, JSON) then the handler.
awaitable<net::Response> chat_completions_route(const AppState& state, net::Request& request, RequestMeter& meter);

awaitable<Result<net::Response>> chat_completions_handler(const AppState& state, const net::Headers& headers,
                                                          types::ChatCompletionRequest request, RequestMeter& meter);

awaitable<Result<net::Response>> non_stream_chat_completions(const AppState& state,
                                                             types::ChatCompletionRequest request,
                                                             Authorization authorization, RequestMeter& meter);
awaitable<Result<net::Response>> upstream_passthrough(const AppState& state, types::ChatCompletionRequest request,
                                                      Authorization authorization, RequestMeter& meter);
awaitable<Result<net::Response>> stream_chat_completions(const AppState& state,
                                                         types::ChatCompletionRequest request,
                                                         Authorization authorization, bool skip_classification,
                                                         RequestMeter& meter);

// The local budget in tokens: max_context × 3 ÷ 4, without overflow for huge values.
uint64_t local_budget(uint64_t max_context);
std::vector<types::ChatMessage> truncate_for_local(const std::vector<types::ChatMessage>& messages,
                                                   uint64_t budget_tokens);
// True when the kept conversation can be sent to the local server: it holds a user message.
bool has_user_message(const std::vector<types::ChatMessage>& messages);
bool is_known_local_model(std::string_view model, const config::Config& config);
std::string modified_model_name(std::string_view model);
awaitable<Result<net::Response>> local_llm_passthrough(const AppState& state, types::ChatCompletionRequest request,
                                                       std::optional<std::string> profile, RequestMeter& meter);

// Shared pieces of the forwarding paths.
uint64_t body_size_estimate(const std::vector<types::ChatMessage>& messages);
std::optional<std::string> profile_name_for(const config::Config& config, std::optional<std::string_view> token);
// Copies x-ratelimit-* / x-request-limit* headers with clean values, in upstream order.
void copy_rate_limit_headers(const net::Headers& from, net::Headers& to);
float seconds_since(std::chrono::steady_clock::time_point start);

// A plain-text answer, as the request intake gives for bodies it cannot take.
// A whole answer with its content type.
net::Response answer(int status, std::string content_type, std::string body);
net::Response plain_text(int status, std::string text);
// The answer for a request body that was too large or could not be read; nullopt when whole.
std::optional<net::Response> body_rejection(const net::Request& request);

}  // namespace quillmar::server
