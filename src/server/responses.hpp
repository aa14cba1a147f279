#pragma once
// The Responses API: "POST /v1/responses" routed between the local server and the remote
// upstream like a chat completion, and the other "/v1/responses/..." paths relayed remote.
#include "net/http.hpp"
#include "server/app_state.hpp"
#include "server/metrics.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>

namespace quillmar::server {

boost::asio::awaitable<net::Response> responses_route(const AppState& state, net::Request& request,
                                                      RequestMeter& meter);
boost::asio::awaitable<net::Response> responses_other_route(const AppState& state, net::Request& request,
                                                            RequestMeter& meter);

// Whether a request of this local cost (see types::ResponsesRequest) fits the local server:
// the chat truncation's byte budget, 2 × (max_context × 3 ÷ 4); a cost equal to it fits.
bool fits_local_budget(uint64_t local_cost, uint64_t max_context);

}  // namespace quillmar::server
