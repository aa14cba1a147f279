// Whole answers: the local server (fast-routed, with its fallback, or named), a remote
// upstream, and the bypass path.
#include "config/auth.hpp"
#include "log/log.hpp"
#include "server/metrics.hpp"
#include "server/outgoing.hpp"
#include "server/relay.hpp"

namespace quillmar::server {
namespace {

constexpr std::string_view kTarget = "quillmar::server";

enum class Path { normal, bypass };

awaitable<Result<net::Response>> forward(const AppState& state, const Api& api, const Caller& caller,
                                         const config::UpstreamSelection& upstream, std::string_view model,
                                         const std::function<uint64_t()>& body_bytes, std::string body, Path path) {
  auto start = std::chrono::steady_clock::now();

  auto outgoing = remote_request(upstream, api.remote_path, caller.authorization_view(), caller.account, std::move(body));
  auto sent = co_await caller.meter->send(Side::remote, std::move(outgoing.request));
  if (!sent) {
    const auto& e = sent.error();
    if (co_await client_went_away("non-stream", model)) co_return Error::upstream("Failed to call upstream: " + e.message);
    if (path == Path::normal) {
      LOG_ERROR(kTarget, "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={}): {}",
                model, seconds_since(start), body_bytes(), e.connect, e.timeout, error_chain(e));
    }
    co_return Error::upstream("Failed to call upstream: " + e.message);
  }
  auto& answer = *sent.value();
  int status = answer.status();
  const net::Headers& upstream_headers = answer.headers();
  auto body_read = co_await answer.read_all();
  if (!body_read) co_return Error::upstream("Failed to read upstream response: " + body_read.error().message);

  auto usage = types::read_usage(body_read.value(), api.whole_usage);
  uint64_t input = usage ? usage->prompt_tokens.value_or(0) : 0;
  uint64_t output = usage ? usage->completion_tokens.value_or(0) : 0;
  if (usage) caller.meter->record_tokens(Side::remote, model, caller.profile, input, output);
  {
    // The counts and the limits in one hold of the lock.
    std::unique_lock lock(state.stats->mutex);
    if (path == Path::bypass) {
      state.stats->stats.record_bypass(model, caller.profile, input, output);
    } else if (usage) {
      state.stats->stats.record_remote(model, caller.profile, input, output);
    }
    state.stats->stats.record_rate_limits(model, upstream_headers);
  }
  if (path == Path::normal) {
    LOG_INFO(kTarget, "Non-stream complete (model={} elapsed={:.1f}s status={})", model, seconds_since(start),
             net::status_text(status));
  }

  net::Response response;
  response.status = status;
  response.headers.add("content-type", "application/json");
  copy_rate_limit_headers(upstream_headers, response.headers);
  relay_request_id(upstream_headers, response.headers);
  if (path == Path::normal) {
    if (const std::string* request_id = upstream_headers.find("x-request-id")) {
      response.headers.add("x-quillmar-request-id", *request_id);
    }
  }
  response.body = std::move(body_read).value();
  co_return response;
}

}  // namespace

awaitable<Result<net::Response>> relay_whole(const AppState& state, const Caller& caller, RelayPlan plan) {
  const config::Config& config = state.config;
  RouteDecision& decision = plan.decision;
  using Target = RouteDecision::Target;
  const std::string& model = plan.requested_model;

  if (decision.target == Target::bypass) {
    caller.meter->record_decision(Decision::bypass);
    co_return co_await forward(state, plan.api, caller, *decision.upstream, model, plan.body_bytes, plan.remote_body(),
                               Path::bypass);
  }

  if (decision.target == Target::local_fast) {
    caller.meter->record_decision(Decision::local_fast);
    auto local = co_await local_llm_passthrough(state, plan.api.local_url, plan.local_body(true), caller,
                                                plan.api.whole_usage);
    if (local) co_return local;
    if (co_await client_went_away("non-stream", model)) co_return local;
    LOG_WARN(kTarget, "{} (non-stream): local LLM unavailable ({}), falling back to remote", plan.api.fast_label,
             local.error().display());
    caller.meter->record_decision(Decision::fallback_connect);
    // The request goes where it would have gone without fast routing.
    if (model == config.llm.model) {
      decision.target = Target::local_explicit;
    } else {
      decision.target = Target::remote;
      decision.upstream = config.resolve_upstream(model, config::bearer_token(caller.authorization_view()));
    }
  }

  if (decision.target == Target::local_explicit) {
    caller.meter->record_decision(Decision::local_explicit);
    co_return co_await local_llm_passthrough(state, plan.api.local_url, plan.local_body(false), caller,
                                             plan.api.whole_usage);
  }
  caller.meter->record_decision(Decision::remote);
  co_return co_await forward(state, plan.api, caller, *decision.upstream, model, plan.body_bytes, plan.remote_body(),
                             Path::normal);
}

awaitable<Result<net::Response>> whole_chat_completion(const AppState& state, types::ChatCompletionRequest request,
                                                       const Caller& caller, ChatRoute route) {
  const config::Config& config = state.config;
  const RouteDecision& decision = route.decision;

  if (decision.fast) {
    std::string_view intent = types::intent_name(decision.fast->intent);
    float confidence = decision.fast->confidence;
    if (decision.target != RouteDecision::Target::local_fast) {
      LOG_INFO(kTarget,
               "Fast routing (non-stream): intent={} conf={:.2f} \u2014 all {} messages exceed local budget, "
               "falling back",
               intent, confidence, request.messages.size());
    } else {
      LOG_INFO(kTarget, "Fast routing (non-stream): intent={} conf={:.2f} model={} \u2192 local LLM, messages {}/{}",
               intent, confidence, config.llm.model, route.local_messages.size(), request.messages.size());
    }
  }

  RelayPlan plan{chat_api(config), modified_model_name(request.model), std::move(route.decision),
                 [&] { return body_size_estimate(request.messages); },
                 [&](bool fast) { return local_body(request, config, fast ? &route.local_messages : nullptr); },
                 [&] { return types::to_json(request); }};
  co_return co_await relay_whole(state, caller, std::move(plan));
}

}  // namespace quillmar::server
