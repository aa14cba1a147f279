#pragma once
// Relaying a routed request to the local server or a remote upstream, whole or streamed. The
// steps (send, failure logging, reading, statistics, answer headers, the local-to-remote
// fallbacks) are the same for every API; what differs is said by an Api and by the bodies.
#include "net/http_client.hpp"
#include "server/chat.hpp"
#include "types/usage.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quillmar::server {

// What differs between the APIs the relays carry.
struct Api {
  std::string_view remote_path;  // joined to the upstream's base URL: "/chat/completions"
  std::string_view local_url;    // the local server's URL for this API
  types::UsageForm whole_usage;  // where a whole answer keeps its counts
  types::UsageForm event_usage;  // where a streamed event keeps them
  std::string_view fast_label;   // how fast-routing log lines start: "Fast routing"
};

// Chat completions: the local server's `llm.endpoint`, usage as prompt and completion tokens.
Api chat_api(const config::Config& config);

struct RelayPlan {
  Api api;
  std::string requested_model;  // the model as requested: statistics and log lines
  RouteDecision decision;
  // What a remote failure's log line reports of the request's size; asked only then.
  std::function<uint64_t()> body_bytes;
  // The local server's body: cut to the local budget when `fast`, otherwise as the client
  // meant it. Called once per local attempt.
  std::function<std::string(bool fast)> local_body;
  // The client's body for the remote side. Called at most once.
  std::function<std::string()> remote_body;
};

// A whole answer: bypass, the local server (a fast-routed request falls back to where it would
// have gone without fast routing when the local exchange fails), or the remote upstream.
awaitable<Result<net::Response>> relay_whole(const AppState& state, const Caller& caller, RelayPlan plan);

// A streamed answer: the event stream passed through the usage tap; a fast-routed request
// falls back to the remote upstream on a connect failure or a local context overflow.
awaitable<Result<net::Response>> relay_stream(const AppState& state, const Caller& caller, RelayPlan plan);

// An upstream's body as a stream for the client, keeping the upstream response alive while read.
std::unique_ptr<net::BodyStream> relayed_body(std::unique_ptr<net::ClientResponse> upstream);

}  // namespace quillmar::server
