// Entry of "/v1/chat/completions": intake, authentication, counting, and the routing decision.
#include "config/auth.hpp"
#include "base/text.hpp"
#include "log/log.hpp"
#include "server/chat.hpp"

#include <mutex>

namespace quillmar::server {
namespace {

constexpr std::string_view kTarget = "quillmar::server";

// "application/json" or any "application/<x>+json", parameters allowed.
bool is_json_content_type(const std::string* value) {
  if (!value) return false;
  std::string_view mime = base::trim(std::string_view(*value).substr(0, value->find(';')));
  size_t slash = mime.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = mime.substr(0, slash);
  std::string_view subtype = mime.substr(slash + 1);
  if (!base::iequals(type, "application") || subtype.empty()) return false;
  if (base::iequals(subtype, "json")) return true;
  return subtype.size() > 5 && base::iequals(subtype.substr(subtype.size() - 5), "+json");
}

// Exactly "true" in any ASCII case, four visible bytes.
bool bypass_requested(const net::Headers& headers) {
  const std::string* value = headers.find("x-quillmar-bypass");
  return value && value->size() == 4 && base::iequals(*value, "true");
}

}  // namespace

awaitable<net::Response> chat_completions_route(const AppState& state, net::Request& request) {
  if (!is_json_content_type(request.headers.find("content-type"))) {
    co_return plain_text(415, "Expected request with `Content-Type: application/json`");
  }
  if (auto rejection = body_rejection(request)) co_return std::move(*rejection);
  auto parsed = types::parse_chat_completion_request(request.body);
  if (!parsed) {
    const auto& e = parsed.error();
    if (e.syntax) co_return plain_text(400, "Failed to parse the request body as JSON: " + e.message);
    co_return plain_text(422, "Failed to deserialize the JSON body into the target type: " + e.message);
  }
  auto result = co_await chat_completions_handler(state, request.headers, std::move(parsed).value());
  if (!result) co_return error_response(result.error());
  co_return std::move(result).value();
}

awaitable<Result<net::Response>> chat_completions_handler(const AppState& state, const net::Headers& headers,
                                                          types::ChatCompletionRequest request) {
  const config::Config& config = state.config;

  // 1. Authentication.
  auto authorization_view = config::authorization_value(headers.value("authorization"));
  auto token = config::bearer_token(authorization_view);
  const config::ApiKeyProfile* profile = config::find_profile(config, token);
  if (!config.api_key_profiles.empty() && !profile) {
    co_return Error::unauthorized("Invalid or missing API key");
  }
  std::optional<std::string> authorization;
  if (authorization_view) authorization = std::string(*authorization_view);
  std::optional<std::string> profile_name;
  if (profile) profile_name = profile->name;
  bool skip_classification = profile && profile->skip_intent_classification;

  // 2. Counting.
  {
    std::unique_lock lock(state.requests_processed->mutex);
    ++state.requests_processed->value;
  }

  // 3-4. Bypass and the request line.
  bool bypass = bypass_requested(headers);
  bool stream = request.stream.value_or(false);
  LOG_INFO(kTarget, "Chat completion request: model={}, messages={}, stream={}, bypass={}", request.model,
           request.messages.size(), stream, bypass);

  // 5. Where it goes; bypass is for whole answers only.
  Caller caller{std::move(authorization), std::move(profile_name), account_headers(headers)};
  RouteInput input;
  input.model = request.model;
  input.bearer_token = token;
  input.skip_classification = skip_classification;
  input.bypass = bypass && !stream;
  ChatRoute route = decide_chat_route(config, input, request.messages);

  if (stream) co_return co_await stream_chat_completions(state, std::move(request), caller, std::move(route));
  co_return co_await whole_chat_completion(state, std::move(request), caller, std::move(route));
}

}  // namespace quillmar::server
