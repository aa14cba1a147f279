#pragma once
// How an outgoing request's failure is told, whichever engine carried it: the kinds of failure
// are named by libcurl's codes and texts, so that log lines and error bodies read the same for
// every upstream. Internal to src/net.
#include "net/http.hpp"

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace quillmar::net::detail {

// `after_head`: the response head had arrived (a body failure); `connect`: the connection was
// never established; `detail`: the engine's own words for what happened, if any.
ClientError client_failure(CURLcode code, bool after_head, bool connect, std::string_view detail,
                           std::string_view method, std::string_view url);

// A failure with a fixed message and one cause (a transfer that could not start, or was abandoned).
ClientError simple_failure(std::string message, std::string cause, std::string_view method, std::string_view url);

// A second read of a body already taken whole or as a stream.
ClientError taken_error();

}  // namespace quillmar::net::detail
