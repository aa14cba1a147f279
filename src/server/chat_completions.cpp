// Entry of "/v1/chat/completions": intake, authentication, counting, and the routing decision.
#include "log/log.hpp"
#include "server/chat.hpp"
#include "server/intake.hpp"

namespace quillmar::server {
namespace {

constexpr std::string_view kTarget = "quillmar::server";

}  // namespace

awaitable<net::Response> chat_completions_route(const AppState& state, net::Request& request, RequestMeter& meter) {
  if (auto rejection = json_body_rejection(request)) co_return std::move(*rejection);
  // The body moves into the parsed request, which keeps its long texts where they are; what
  // nothing refers to goes once parsed.
  auto parsed = types::parse_chat_completion_request(std::move(request.body));
  if (!parsed) co_return parse_rejection(parsed.error());
  auto result = co_await chat_completions_handler(state, request.headers, std::move(parsed).value(), meter);
  if (!result) co_return error_response(result.error());
  co_return std::move(result).value();
}

awaitable<Result<net::Response>> chat_completions_handler(const AppState& state, const net::Headers& headers,
                                                          types::ChatCompletionRequest request, RequestMeter& meter) {
  const config::Config& config = state.config;

  // 1. Authentication.
  auto admitted = admit(config, headers);
  if (!admitted) co_return std::move(admitted).error();
  Admission& admission = admitted.value();
  admission.caller.meter = &meter;

  // 2. Counting.
  count_request(state);

  // 3-4. Bypass and the request line.
  bool bypass = bypass_requested(headers);
  bool stream = request.stream.value_or(false);
  LOG_INFO(kTarget, "Chat completion request: model={}, messages={}, stream={}, bypass={}", request.model,
           request.messages.size(), stream, bypass);

  // 5. Where it goes; bypass is for whole answers only.
  RouteInput input;
  input.model = request.model;
  input.bearer_token = admission.token;
  input.skip_classification = admission.skip_classification;
  input.bypass = bypass && !stream;
  ChatRoute route = decide_chat_route(config, input, request.messages);

  const Caller& caller = admission.caller;
  if (stream) co_return co_await stream_chat_completions(state, std::move(request), caller, std::move(route));
  co_return co_await whole_chat_completion(state, std::move(request), caller, std::move(route));
}

}  // namespace quillmar::server
