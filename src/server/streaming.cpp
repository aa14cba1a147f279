// Streaming forwarding: the local-or-remote decision for streamed requests, the two
// local-to-remote fallbacks, and the event-stream response seen through the tap.
#include "config/auth.hpp"
#include "intent/fast_classifier.hpp"
#include "log/log.hpp"
#include "server/chat.hpp"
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

net::Response json_answer(int status, std::string body) { return answer(status, "application/json", std::move(body)); }

// A failed read of an error body counts as an empty body.
awaitable<std::string> read_error_body(net::ClientResponse& response) {
  auto body = co_await response.read_all();
  co_return body ? std::move(body).value() : std::string();
}

struct StreamCall {
  const AppState& state;
  RequestMeter& meter;
  types::ChatCompletionRequest request;
  Authorization authorization;
  std::optional<std::string_view> token;
  std::optional<std::string> profile;
  std::string requested_model;
  // The conversation as the client sent it, kept when fast routing truncated the request.
  std::optional<std::vector<types::ChatMessage>> client_messages;

  std::optional<std::string_view> authorization_view() const {
    return authorization ? std::optional<std::string_view>(*authorization) : std::nullopt;
  }

  net::Response streaming_response(ClientResponsePtr upstream, std::string model, bool is_local) {
    net::Response response;
    response.status = upstream->status();
    response.headers.add("content-type", "text/event-stream");
    response.headers.add("cache-control", "no-cache");
    response.headers.add("x-accel-buffering", "no");
    copy_rate_limit_headers(upstream->headers(), response.headers);
    auto body = std::make_unique<UpstreamBody>(std::move(upstream));
    response.stream = std::make_unique<SseTapStream>(std::move(body), state.stats, std::move(model), is_local, profile,
                                                     state.metrics);
    return response;
  }

  void record_rate_limits(const net::Headers& headers) {
    std::unique_lock lock(state.stats->mutex);
    state.stats->stats.record_rate_limits(requested_model, headers);
  }

  // The request for the remote side after a local failure: the requested model, the
  // untruncated conversation, stream options as already set.
  struct Fallback {
    net::OutgoingRequest outgoing;
    std::string_view auth_source;
  };
  Fallback fallback_request() {
    auto selection = state.config.resolve_upstream(requested_model, token);
    request.model = requested_model;
    if (client_messages) request.messages = std::move(*client_messages);
    client_messages.reset();
    Fallback fallback;
    fallback.outgoing.method = "POST";
    fallback.outgoing.url = selection.url + "/chat/completions";
    fallback.outgoing.headers.add("content-type", "application/json");
    auto credentials = config::upstream_credentials(selection, authorization_view());
    if (credentials.authorization) fallback.outgoing.headers.add("authorization", std::move(*credentials.authorization));
    if (credentials.user_agent) fallback.outgoing.headers.add("user-agent", std::move(*credentials.user_agent));
    fallback.outgoing.body = types::to_json(request);
    fallback.auth_source = credentials.source;
    return fallback;
  }

  awaitable<Result<net::Response>> overflow_fallback() {
    meter.record_decision(Decision::fallback_overflow);
    auto fallback = fallback_request();
    LOG_ERROR(kTarget, "Fallback request: url={} model={} auth_source={}", redact_userinfo(fallback.outgoing.url),
              requested_model, fallback.auth_source);
    auto sent = co_await meter.send(Side::remote, std::move(fallback.outgoing));
    if (!sent) co_return Error::upstream("Fallback to remote failed: " + sent.error().message);
    ClientResponsePtr upstream = std::move(sent).value();
    int status = upstream->status();
    if (status >= 200 && status <= 299) {
      LOG_ERROR(kTarget, "Fallback to remote succeeded: status={}", net::status_text(status));
      record_rate_limits(upstream->headers());
      co_return streaming_response(std::move(upstream), requested_model, false);
    }
    std::string body = co_await read_error_body(*upstream);
    LOG_ERROR(kTarget, "Fallback to remote failed: status={} body={}", net::status_text(status), lossy_utf8(body));
    co_return json_answer(status, std::move(body));
  }

  awaitable<Result<net::Response>> connect_failure_fallback() {
    meter.record_decision(Decision::fallback_connect);
    auto fallback = fallback_request();
    auto sent = co_await meter.send(Side::remote, std::move(fallback.outgoing));
    if (!sent) co_return Error::upstream("Fallback to remote stream failed: " + sent.error().message);
    ClientResponsePtr upstream = std::move(sent).value();
    record_rate_limits(upstream->headers());
    co_return streaming_response(std::move(upstream), requested_model, false);
  }

  awaitable<Result<net::Response>> run(bool skip_classification) {
    const config::Config& config = state.config;
    const size_t client_message_count = request.messages.size();

    // Fast routing for streamed requests.
    bool engaged = false;
    if (!skip_classification && !config.routing.fast_local_intents.empty()) {
      auto classification = intent::FastClassifier::classify_fast(request.messages);
      bool listed = false;
      for (const auto& name : config.routing.fast_local_intents) {
        listed = listed || types::intent_name_matches(name, classification.intent);
      }
      engaged = !is_known_local_model(request.model, config) && listed &&
                classification.confidence >= config.routing.confidence_threshold;
      if (engaged) {
        std::string_view intent = types::intent_name(classification.intent);
        auto kept = truncate_for_local(request.messages, local_budget(config.llm.max_context));
        // A conversation whose question was cut away stays as it is.
        if (!has_user_message(kept)) {
          LOG_INFO(kTarget,
                   "Fast routing: intent={} conf={:.2f} \u2014 all {} messages exceed local budget, falling back to "
                   "remote",
                   intent, classification.confidence, client_message_count);
        } else {
          client_messages = std::move(request.messages);
          request.messages = std::move(kept);
          request.model = config.llm.model;
          LOG_INFO(kTarget, "Fast routing: intent={} conf={:.2f} model={} \u2192 local LLM, messages {}/{}", intent,
                   classification.confidence, request.model, request.messages.size(), client_message_count);
        }
      }
    }

    const bool is_local = request.model == config.llm.model;
    const bool explicit_local = is_local && !engaged;
    meter.record_decision(!is_local        ? Decision::remote
                          : explicit_local ? Decision::local_explicit
                                           : Decision::local_fast);

    {
      std::unique_lock lock(state.stats->mutex);
      if (is_local) {
        state.stats->stats.record_llm_stream(config.llm.model, profile);
      } else {
        state.stats->stats.record_stream(requested_model, profile);
      }
    }
    auto start = std::chrono::steady_clock::now();

    if (!request.stream_options) request.stream_options = types::StreamOptions{true};

    net::OutgoingRequest outgoing;
    outgoing.method = "POST";
    outgoing.headers.add("content-type", "application/json");
    std::string selection_url;
    if (is_local) {
      outgoing.url = config.llm.endpoint;
    } else {
      auto selection = config.resolve_upstream(request.model, token);
      selection_url = selection.url;
      outgoing.url = selection.url + "/chat/completions";
      auto credentials = config::upstream_credentials(selection, authorization_view());
      if (credentials.authorization) outgoing.headers.add("authorization", std::move(*credentials.authorization));
      if (credentials.user_agent) outgoing.headers.add("user-agent", std::move(*credentials.user_agent));
    }
    const uint64_t body_bytes = body_size_estimate(request.messages);
    outgoing.body = types::to_json(request);

    auto sent = co_await meter.send(is_local ? Side::local : Side::remote, std::move(outgoing));
    if (!sent) {
      const auto& e = sent.error();
      float elapsed = seconds_since(start);
      if (is_local && explicit_local) {
        LOG_ERROR(kTarget,
                  "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {} \u2014 explicit local "
                  "request, not falling back",
                  requested_model, elapsed, e.connect, e.timeout, error::error_chain(e));
        co_return Error::upstream("Local LLM unavailable: " + e.message);
      }
      if (is_local) {
        LOG_ERROR(kTarget,
                  "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {} \u2014 falling back to "
                  "remote",
                  requested_model, elapsed, e.connect, e.timeout, error::error_chain(e));
        co_return co_await connect_failure_fallback();
      }
      LOG_ERROR(kTarget,
                "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={} body={} "
                "decode={}): {} | debug: {}",
                requested_model, elapsed, body_bytes, e.connect, e.timeout, e.body, e.decode, error::error_chain(e),
                e.debug);
      probe_upstream(state.executor, probe_target(selection_url));
      co_return Error::upstream("Failed to call upstream: " + e.message);
    }

    ClientResponsePtr upstream = std::move(sent).value();
    const int status = upstream->status();
    if (!is_local) record_rate_limits(upstream->headers());

    if (is_local && status == 400) {
      std::string body = co_await read_error_body(*upstream);
      std::string text = lossy_utf8(body);
      LOG_ERROR(kTarget, "Local LLM 400 (model={}): {}", requested_model, text);
      bool overflow = text.find("exceed") != std::string::npos || text.find("context") != std::string::npos;
      if (overflow && !explicit_local) {
        LOG_ERROR(kTarget, "Context overflow \u2014 falling back to remote for model={}", requested_model);
        co_return co_await overflow_fallback();
      }
      if (overflow) {
        LOG_ERROR(kTarget, "Context overflow on explicit local request (model={}) \u2014 not falling back",
                  requested_model);
      }
      co_return json_answer(400, std::move(body));
    }

    if (status < 200 || status > 299) {
      LOG_ERROR(kTarget, "Stream upstream returned non-2xx: {} (model={} local={})", net::status_text(status),
                requested_model, is_local);
    }
    co_return streaming_response(std::move(upstream), is_local ? config.llm.model : requested_model, is_local);
  }
};

}  // namespace

awaitable<Result<net::Response>> stream_chat_completions(const AppState& state, types::ChatCompletionRequest request,
                                                         Authorization authorization, bool skip_classification,
                                                         RequestMeter& meter) {
  std::string requested_model = modified_model_name(request.model);
  StreamCall call{state,        meter,       std::move(request),         std::move(authorization),
                  std::nullopt, std::nullopt, std::move(requested_model), std::nullopt};
  call.token = config::bearer_token(call.authorization_view());
  call.profile = profile_name_for(state.config, call.token);
  co_return co_await call.run(skip_classification);
}

}  // namespace quillmar::server
