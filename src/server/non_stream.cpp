// Non-streaming forwarding to a remote upstream: the normal path and the bypass path.
#include "config/auth.hpp"
#include "log/log.hpp"
#include "server/chat.hpp"
#include "types/usage.hpp"

namespace quillmar::server {
namespace {

constexpr std::string_view kTarget = "quillmar::server";

enum class Path { normal, bypass };

net::OutgoingRequest build_upstream_request(const config::UpstreamSelection& selection,
                                            const types::ChatCompletionRequest& request,
                                            const Authorization& authorization) {
  net::OutgoingRequest outgoing;
  outgoing.method = "POST";
  outgoing.url = selection.url + "/chat/completions";
  outgoing.headers.add("content-type", "application/json");
  auto credentials = config::upstream_credentials(
      selection, authorization ? std::optional<std::string_view>(*authorization) : std::nullopt);
  if (credentials.authorization) outgoing.headers.add("authorization", std::move(*credentials.authorization));
  if (credentials.user_agent) outgoing.headers.add("user-agent", std::move(*credentials.user_agent));
  outgoing.body = types::to_json(request);
  return outgoing;
}

awaitable<Result<net::Response>> forward(const AppState& state, types::ChatCompletionRequest request,
                                         Authorization authorization, Path path, RequestMeter& meter) {
  const config::Config& config = state.config;
  std::string model = modified_model_name(request.model);
  auto token = config::bearer_token(authorization ? std::optional<std::string_view>(*authorization) : std::nullopt);
  auto selection = config.resolve_upstream(model, token);
  auto profile = profile_name_for(config, token);

  uint64_t body_bytes = 0;
  auto start = std::chrono::steady_clock::now();
  if (path == Path::normal) {
    body_bytes = body_size_estimate(request.messages);
    start = std::chrono::steady_clock::now();
  }

  auto sent = co_await meter.send(Side::remote, build_upstream_request(selection, request, authorization));
  if (!sent) {
    const auto& e = sent.error();
    if (path == Path::normal) {
      LOG_ERROR(kTarget, "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={}): {}",
                model, seconds_since(start), body_bytes, e.connect, e.timeout, error::error_chain(e));
    }
    co_return Error::upstream("Failed to call upstream: " + e.message);
  }
  auto& upstream = *sent.value();
  int status = upstream.status();
  const net::Headers& upstream_headers = upstream.headers();
  auto body = co_await upstream.read_all();
  if (!body) co_return Error::upstream("Failed to read upstream response: " + body.error().message);

  auto usage = types::read_usage(body.value());
  uint64_t input = usage ? usage->prompt_tokens.value_or(0) : 0;
  uint64_t output = usage ? usage->completion_tokens.value_or(0) : 0;
  if (path == Path::normal) {
    if (usage) {
      std::unique_lock lock(state.stats->mutex);
      state.stats->stats.record_remote(model, profile, input, output);
    }
    LOG_INFO(kTarget, "Non-stream complete (model={} elapsed={:.1f}s status={})", model, seconds_since(start),
             net::status_text(status));
  } else {
    std::unique_lock lock(state.stats->mutex);
    state.stats->stats.record_bypass(model, profile, input, output);
    state.stats->stats.record_rate_limits(model, upstream_headers);
  }
  if (usage) meter.record_tokens(Side::remote, model, profile, input, output);

  net::Response response;
  response.status = status;
  response.headers.add("content-type", "application/json");
  copy_rate_limit_headers(upstream_headers, response.headers);
  if (path == Path::normal) {
    if (const std::string* request_id = upstream_headers.find("x-request-id")) {
      response.headers.add("x-quillmar-request-id", *request_id);
    }
  }
  response.body = std::move(body).value();

  if (path == Path::normal) {
    std::unique_lock lock(state.stats->mutex);
    state.stats->stats.record_rate_limits(model, upstream_headers);
  }
  co_return response;
}

}  // namespace

awaitable<Result<net::Response>> non_stream_chat_completions(const AppState& state,
                                                             types::ChatCompletionRequest request,
                                                             Authorization authorization, RequestMeter& meter) {
  return forward(state, std::move(request), std::move(authorization), Path::normal, meter);
}

awaitable<Result<net::Response>> upstream_passthrough(const AppState& state, types::ChatCompletionRequest request,
                                                      Authorization authorization, RequestMeter& meter) {
  return forward(state, std::move(request), std::move(authorization), Path::bypass, meter);
}

}  // namespace quillmar::server
