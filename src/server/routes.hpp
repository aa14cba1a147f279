#pragma once
// The route table and the CORS layer in front of it.
#include "net/http.hpp"
#include "server/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace quillmar::server {

net::Response health_handler();

// Answers one request: preflight, route lookup (404/405), handler, CORS headers.
boost::asio::awaitable<net::Response> route_request(std::shared_ptr<const AppState> state, net::Request& request);

}  // namespace quillmar::server
