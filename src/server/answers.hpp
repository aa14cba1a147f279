#pragma once
// The proxy's own answers: plain texts, JSON errors, and the request-intake rejections.
#include "error/error.hpp"
#include "net/http.hpp"

#include <optional>
#include <string>

namespace quillmar::server {

// A whole answer with its content type.
net::Response answer(int status, std::string content_type, std::string body);
net::Response plain_text(int status, std::string text);
// The JSON error answer of an error: its status, content-type application/json, its JSON body.
net::Response error_response(const Error& error);
// The answer for a request body that was too large or could not be read; nullopt when whole.
std::optional<net::Response> body_rejection(const net::Request& request);

// An outgoing exchange's failure as the error type, and as one line for the log.
Error http_error(const net::ClientError& e);
std::string error_chain(const net::ClientError& e);

}  // namespace quillmar::server
