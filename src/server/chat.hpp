#pragma once
// The chat-completion paths: entry and routing, remote forwarding (whole and streamed),
// and the local LLM passthrough with its context budget.
#include "config/auth.hpp"
#include "error/error.hpp"
#include "net/http.hpp"
#include "server/app_state.hpp"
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
awaitable<net::Response> chat_completions_route(const AppState& state, net::Request& request);

awaitable<Result<net::Response>> chat_completions_handler(const AppState& state, const net::Headers& headers,
                                                          types::ChatCompletionRequest request);

// `account`: the client's account headers (account_headers below).
awaitable<Result<net::Response>> non_stream_chat_completions(const AppState& state,
                                                             types::ChatCompletionRequest request,
                                                             Authorization authorization, net::Headers account);
awaitable<Result<net::Response>> upstream_passthrough(const AppState& state, types::ChatCompletionRequest request,
                                                      Authorization authorization, net::Headers account);
awaitable<Result<net::Response>> stream_chat_completions(const AppState& state,
                                                         types::ChatCompletionRequest request,
                                                         Authorization authorization, net::Headers account,
                                                         bool skip_classification);

// The local budget in tokens: max_context × 3 ÷ 4, without overflow for huge values.
uint64_t local_budget(uint64_t max_context);
std::vector<types::ChatMessage> truncate_for_local(const std::vector<types::ChatMessage>& messages,
                                                   uint64_t budget_tokens);
// Local chat templates know no developer role: towards the local server a developer message
// goes as a system message.
void send_developer_as_system(std::vector<types::ChatMessage>& messages);
// True when the kept conversation can be sent to the local server: it holds a user message.
bool has_user_message(const std::vector<types::ChatMessage>& messages);
bool is_known_local_model(std::string_view model, const config::Config& config);
std::string modified_model_name(std::string_view model);
awaitable<Result<net::Response>> local_llm_passthrough(const AppState& state, types::ChatCompletionRequest request,
                                                       std::optional<std::string> profile);

// Shared pieces of the forwarding paths.
uint64_t body_size_estimate(const std::vector<types::ChatMessage>& messages);
std::optional<std::string> profile_name_for(const config::Config& config, std::optional<std::string_view> token);
// Copies x-ratelimit-* / x-request-limit* headers with clean values, in upstream order.
void copy_rate_limit_headers(const net::Headers& from, net::Headers& to);
// The first x-request-id of the server that answered, when its value is clean, so that the
// client's SDK can name the request to that server's operators.
void relay_request_id(const net::Headers& from, net::Headers& to);
// The client's openai-organization and openai-project headers (first value of each, when
// clean). They choose the account that pays, so they go upstream only with the client's own
// authorization, never with a configured key.
net::Headers account_headers(const net::Headers& client);
void add_account_headers(const config::OutgoingCredentials& credentials, const net::Headers& account,
                         net::Headers& outgoing);
float seconds_since(std::chrono::steady_clock::time_point start);

// A plain-text answer, as the request intake gives for bodies it cannot take.
// A whole answer with its content type.
net::Response answer(int status, std::string content_type, std::string body);
net::Response plain_text(int status, std::string text);
// The answer for a request body that was too large or could not be read; nullopt when whole.
std::optional<net::Response> body_rejection(const net::Request& request);

}  // namespace quillmar::server
