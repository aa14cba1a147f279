#include "server/answers.hpp"

namespace quillmar::server {

net::Response answer(int status, std::string content_type, std::string body) {
  net::Response response;
  response.status = status;
  response.headers.add("content-type", std::move(content_type));
  response.body = std::move(body);
  return response;
}

net::Response plain_text(int status, std::string text) {
  return answer(status, "text/plain; charset=utf-8", std::move(text));
}

std::optional<net::Response> body_rejection(const net::Request& request) {
  if (request.body_status == net::BodyStatus::too_large) {
    return plain_text(413, "Failed to buffer the request body: length limit exceeded");
  }
  if (request.body_status == net::BodyStatus::read_error) {
    return plain_text(400, "Failed to buffer the request body: " + request.body_error);
  }
  return std::nullopt;
}

net::Response error_response(const Error& error) {
  std::string fallback;
  if (auto body = error.json_body(&fallback)) return answer(error.status(), "application/json", std::move(*body));
  return answer(error.status(), "text/plain; charset=utf-8", std::move(fallback));
}

Error http_error(const net::ClientError& e) { return Error::http(e.message, e.causes); }

std::string error_chain(const net::ClientError& e) { return error::error_chain(e.message, e.causes); }

}  // namespace quillmar::server
