// Streaming forwarding: the local-or-remote decision for streamed requests, the two
// local-to-remote fallbacks, and the event-stream response seen through the tap.
#include "config/auth.hpp"
#include "intent/fast_classifier.hpp"
#include "log/log.hpp"
#include "server/relay.hpp"
#include "base/url.hpp"
#include "server/metrics.hpp"
#include "server/outgoing.hpp"
#include "server/probe.hpp"
#include "server/sse_tap.hpp"

namespace quillmar::server {
namespace {

constexpr std::string_view kTarget = "quillmar::server";

using ClientResponsePtr = std::unique_ptr<net::ClientResponse>;

// Keeps the upstream response alive for as long as its body stream is read.
class UpstreamBody final : public net::BodyStream {
 public:
  explicit UpstreamBody(ClientResponsePtr response) : response_(std::move(response)), body_(response_->into_stream()) {}
  boost::asio::awaitable<net::StreamItem> next() override { return body_->next(); }
  boost::asio::awaitable<std::optional<net::StreamItem>> chunk_if_ready() override { return body_->chunk_if_ready(); }
  bool ended() const override { return body_->ended(); }

 private:
  ClientResponsePtr response_;
  std::unique_ptr<net::BodyStream> body_;
};

// Invalid UTF-8 sequences become U+FFFD, as a log line needs valid text.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool valid = len > 0 && i + len <= bytes.size();
    for (size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (valid && len > 1) {
      uint32_t cp = c & (0xFF >> (len + 1));
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (valid) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// An upstream's error answer, relayed whole.
net::Response error_answer(const net::ClientResponse& upstream, int status, std::string body) {
  net::Response response = answer(status, "application/json", std::move(body));
  relay_request_id(upstream.headers(), response.headers);
  return response;
}

// A failed read of an error body counts as an empty body.
awaitable<std::string> read_error_body(net::ClientResponse& response) {
  auto body = co_await response.read_all();
  co_return body ? std::move(body).value() : std::string();
}

struct StreamCall {
  const AppState& state;
  const Caller& caller;
  RelayPlan plan;

  const std::optional<std::string>& profile() const { return caller.profile; }
  const std::string& requested_model() const { return plan.requested_model; }

  net::Response streaming_response(ClientResponsePtr upstream, std::string model, bool is_local) {
    net::Response response;
    response.status = upstream->status();
    response.headers.add("content-type", "text/event-stream");
    response.headers.add("cache-control", "no-cache");
    response.headers.add("x-accel-buffering", "no");
    copy_rate_limit_headers(upstream->headers(), response.headers);
    relay_request_id(upstream->headers(), response.headers);
    auto body = std::make_unique<UpstreamBody>(std::move(upstream));
    response.stream = std::make_unique<SseTapStream>(std::move(body), state.stats, std::move(model), is_local,
                                                     profile(), plan.api.event_usage, state.metrics);
    return response;
  }

  void record_rate_limits(const net::Headers& headers) {
    std::unique_lock lock(state.stats->mutex);
    state.stats->stats.record_rate_limits(requested_model(), headers);
  }

  // The request for the remote side after a local failure: the requested model and the
  // client's own body.
  RemoteRequest fallback_request() {
    auto upstream = state.config.resolve_upstream(requested_model(), config::bearer_token(caller.authorization_view()));
    return remote_request(upstream, plan.api.remote_path, caller.authorization_view(), caller.account,
                          plan.remote_body());
  }

  awaitable<Result<net::Response>> overflow_fallback() {
    auto fallback = fallback_request();
    LOG_ERROR(kTarget, "Fallback request: url={} model={} auth_source={}",
              base::redact_userinfo(fallback.request.url), requested_model(), fallback.auth_source);
    caller.meter->record_decision(Decision::fallback_overflow);
    auto sent = co_await caller.meter->send(Side::remote, std::move(fallback.request));
    if (!sent) co_return Error::upstream("Fallback to remote failed: " + sent.error().message);
    ClientResponsePtr upstream = std::move(sent).value();
    int status = upstream->status();
    if (status >= 200 && status <= 299) {
      LOG_ERROR(kTarget, "Fallback to remote succeeded: status={}", net::status_text(status));
      record_rate_limits(upstream->headers());
      co_return streaming_response(std::move(upstream), requested_model(), false);
    }
    std::string body = co_await read_error_body(*upstream);
    LOG_ERROR(kTarget, "Fallback to remote failed: status={} body={}", net::status_text(status), lossy_utf8(body));
    co_return error_answer(*upstream, status, std::move(body));
  }

  awaitable<Result<net::Response>> connect_failure_fallback() {
    auto fallback = fallback_request();
    caller.meter->record_decision(Decision::fallback_connect);
    auto sent = co_await caller.meter->send(Side::remote, std::move(fallback.request));
    if (!sent) co_return Error::upstream("Fallback to remote stream failed: " + sent.error().message);
    ClientResponsePtr upstream = std::move(sent).value();
    record_rate_limits(upstream->headers());
    co_return streaming_response(std::move(upstream), requested_model(), false);
  }

  awaitable<Result<net::Response>> run() {
    const config::Config& config = state.config;
    const RouteDecision& decision = plan.decision;
    const bool fast_local = decision.target == RouteDecision::Target::local_fast;
    const bool is_local = decision.local();
    // Only a request that fast routing did not touch is the client's own choice of the local server.
    const bool explicit_local = is_local && !decision.fast;

    {
      std::unique_lock lock(state.stats->mutex);
      if (is_local) {
        state.stats->stats.record_llm_stream(config.llm.model, profile());
      } else {
        state.stats->stats.record_stream(requested_model(), profile());
      }
    }
    caller.meter->record_decision(!is_local        ? Decision::remote
                                  : explicit_local ? Decision::local_explicit
                                                   : Decision::local_fast);
    auto start = std::chrono::steady_clock::now();

    net::OutgoingRequest outgoing;
    if (is_local) {
      outgoing = local_request(std::string(plan.api.local_url), plan.local_body(fast_local));
    } else {
      outgoing = remote_request(*decision.upstream, plan.api.remote_path, caller.authorization_view(),
                                caller.account, plan.remote_body()).request;
    }

    auto sent = co_await caller.meter->send(is_local ? Side::local : Side::remote, std::move(outgoing));
    if (!sent) {
      const auto& e = sent.error();
      float elapsed = seconds_since(start);
      if (co_await client_went_away("stream", requested_model())) {
        co_return Error::upstream("Failed to call upstream: " + e.message);
      }
      if (is_local && explicit_local) {
        LOG_ERROR(kTarget,
                  "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {} \u2014 explicit local "
                  "request, not falling back",
                  requested_model(), elapsed, e.connect, e.timeout, error_chain(e));
        co_return Error::upstream("Local LLM unavailable: " + e.message);
      }
      if (is_local) {
        LOG_ERROR(kTarget,
                  "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {} \u2014 falling back to "
                  "remote",
                  requested_model(), elapsed, e.connect, e.timeout, error_chain(e));
        co_return co_await connect_failure_fallback();
      }
      LOG_ERROR(kTarget,
                "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={} body={} "
                "decode={}): {} | debug: {}",
                requested_model(), elapsed, plan.body_bytes(), e.connect, e.timeout, e.body, e.decode, error_chain(e),
                e.debug);
      probe_upstream(state.executor, probe_target(decision.upstream->url));
      co_return Error::upstream("Failed to call upstream: " + e.message);
    }

    ClientResponsePtr upstream = std::move(sent).value();
    const int status = upstream->status();
    if (!is_local) record_rate_limits(upstream->headers());

    if (is_local && status == 400) {
      std::string body = co_await read_error_body(*upstream);
      std::string text = lossy_utf8(body);
      LOG_ERROR(kTarget, "Local LLM 400 (model={}): {}", requested_model(), text);
      bool overflow = text.find("exceed") != std::string::npos || text.find("context") != std::string::npos;
      if (overflow && !explicit_local) {
        LOG_ERROR(kTarget, "Context overflow \u2014 falling back to remote for model={}", requested_model());
        co_return co_await overflow_fallback();
      }
      if (overflow) {
        LOG_ERROR(kTarget, "Context overflow on explicit local request (model={}) \u2014 not falling back",
                  requested_model());
      }
      co_return error_answer(*upstream, 400, std::move(body));
    }

    if (status < 200 || status > 299) {
      LOG_ERROR(kTarget, "Stream upstream returned non-2xx: {} (model={} local={})", net::status_text(status),
                requested_model(), is_local);
    }
    co_return streaming_response(std::move(upstream), is_local ? config.llm.model : requested_model(), is_local);
  }
};

}  // namespace

std::unique_ptr<net::BodyStream> relayed_body(std::unique_ptr<net::ClientResponse> upstream) {
  return std::make_unique<UpstreamBody>(std::move(upstream));
}

awaitable<Result<net::Response>> relay_stream(const AppState& state, const Caller& caller, RelayPlan plan) {
  StreamCall call{state, caller, std::move(plan)};
  co_return co_await call.run();
}

awaitable<Result<net::Response>> stream_chat_completions(const AppState& state, types::ChatCompletionRequest request,
                                                         const Caller& caller, ChatRoute route) {
  const config::Config& config = state.config;
  const RouteDecision& decision = route.decision;
  if (decision.fast) {
    std::string_view intent = types::intent_name(decision.fast->intent);
    if (decision.target != RouteDecision::Target::local_fast) {
      LOG_INFO(kTarget,
               "Fast routing: intent={} conf={:.2f} \u2014 all {} messages exceed local budget, falling back to "
               "remote",
               intent, decision.fast->confidence, request.messages.size());
    } else {
      LOG_INFO(kTarget, "Fast routing: intent={} conf={:.2f} model={} \u2192 local LLM, messages {}/{}", intent,
               decision.fast->confidence, config.llm.model, route.local_messages.size(), request.messages.size());
    }
  }
  if (!request.stream_options) request.stream_options = types::StreamOptions{true, {}};

  RelayPlan plan{chat_api(config), modified_model_name(request.model), std::move(route.decision),
                 [&] { return body_size_estimate(request.messages); },
                 [&](bool fast) { return local_body(request, config, fast ? &route.local_messages : nullptr); },
                 [&] { return types::to_json(request); }};
  co_return co_await relay_stream(state, caller, std::move(plan));
}

}  // namespace quillmar::server
