// Entry of "/v1/chat/completions": intake, authentication, counting, and the routing decision.
#include "config/auth.hpp"
#include "intent/fast_classifier.hpp"
#include "log/log.hpp"
#include "server/chat.hpp"

#include <cmath>
#include <mutex>

namespace quillmar::server {
namespace {

constexpr std::string_view kTarget = "quillmar::server";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "application/json" or any "application/<x>+json", parameters allowed.
bool is_json_content_type(const std::string* value) {
  if (!value) return false;
  std::string_view mime = trim(std::string_view(*value).substr(0, value->find(';')));
  size_t slash = mime.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = mime.substr(0, slash);
  std::string_view subtype = mime.substr(slash + 1);
  if (!net::iequals(type, "application") || subtype.empty()) return false;
  if (net::iequals(subtype, "json")) return true;
  return subtype.size() > 5 && net::iequals(subtype.substr(subtype.size() - 5), "+json");
}

// Exactly "true" in any ASCII case, four visible bytes.
bool bypass_requested(const net::Headers& headers) {
  const std::string* value = headers.find("x-quillmar-bypass");
  return value && value->size() == 4 && net::iequals(*value, "true");
}

bool is_fast_local(const config::Config& config, const types::ChatCompletionRequest& request,
                   const types::IntentClassification& classification) {
  if (is_known_local_model(request.model, config)) return false;
  const auto& intents = config.routing.fast_local_intents;
  if (intents.empty()) return false;
  bool listed = false;
  for (const auto& name : intents) listed = listed || types::intent_name_matches(name, classification.intent);
  if (!listed) return false;
  // A threshold that is not a number never passes.
  return classification.confidence >= config.routing.confidence_threshold;
}

}  // namespace

uint64_t local_budget(uint64_t max_context) {
  // max_context × 3 ÷ 4 without the multiplication overflowing.
  return max_context / 4 * 3 + (max_context % 4) * 3 / 4;
}

awaitable<net::Response> chat_completions_route(const AppState& state, net::Request& request, RequestMeter& meter) {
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
  auto result = co_await chat_completions_handler(state, request.headers, std::move(parsed).value(), meter);
  if (!result) co_return result.error().into_response();
  co_return std::move(result).value();
}

awaitable<Result<net::Response>> chat_completions_handler(const AppState& state, const net::Headers& headers,
                                                          types::ChatCompletionRequest request, RequestMeter& meter) {
  const config::Config& config = state.config;

  // 1. Authentication.
  auto authorization_view = config::authorization_value(headers);
  auto token = config::bearer_token(authorization_view);
  const config::ApiKeyProfile* profile = config::find_profile(config, token);
  if (!config.api_key_profiles.empty() && !profile) {
    co_return Error::unauthorized("Invalid or missing API key");
  }
  Authorization authorization;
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

  // 5. Dispatch.
  if (stream) {
    co_return co_await stream_chat_completions(state, std::move(request), std::move(authorization),
                                               skip_classification, meter);
  }
  if (bypass) {
    meter.record_decision(Decision::bypass);
    co_return co_await upstream_passthrough(state, std::move(request), std::move(authorization), meter);
  }

  // With no intent routed locally the classification could not change anything: skip its cost.
  if (!skip_classification && !config.routing.fast_local_intents.empty()) {
    auto classification = intent::FastClassifier::classify_fast(request.messages);
    if (is_fast_local(config, request, classification)) {
      std::string_view intent = types::intent_name(classification.intent);
      auto retained = truncate_for_local(request.messages, local_budget(config.llm.max_context));
      // A conversation whose question was cut away is not sent to the local model.
      if (!has_user_message(retained)) {
        LOG_INFO(kTarget,
                 "Fast routing (non-stream): intent={} conf={:.2f} \u2014 all {} messages exceed local budget, "
                 "falling back",
                 intent, classification.confidence, request.messages.size());
      } else {
        // Copy everything but the conversation, which is replaced anyway.
        auto original_messages = std::move(request.messages);
        types::ChatCompletionRequest local_request = request;
        request.messages = std::move(original_messages);
        local_request.messages = std::move(retained);
        local_request.model = config.llm.model;
        LOG_INFO(kTarget, "Fast routing (non-stream): intent={} conf={:.2f} model={} \u2192 local LLM, messages {}/{}",
                 intent, classification.confidence, local_request.model, local_request.messages.size(),
                 request.messages.size());
        meter.record_decision(Decision::local_fast);
        auto local = co_await local_llm_passthrough(state, std::move(local_request), profile_name, meter);
        if (local) co_return local;
        meter.record_decision(Decision::fallback_connect);
        LOG_WARN(kTarget, "Fast routing (non-stream): local LLM unavailable ({}), falling back to remote",
                 local.error().display());
      }
    }
  }

  // 6. Final choice.
  if (request.model == config.llm.model) {
    meter.record_decision(Decision::local_explicit);
    co_return co_await local_llm_passthrough(state, std::move(request), std::move(profile_name), meter);
  }
  meter.record_decision(Decision::remote);
  co_return co_await non_stream_chat_completions(state, std::move(request), std::move(authorization), meter);
}

}  // namespace quillmar::server
