#pragma once
// Inside of the listening side: what the accept loop hands each connection, and the
// per-protocol connection loops. Not for use outside src/net.
#include "net/http_server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace quillmar::net::detail {

inline constexpr const char* kLogTarget = "quillmar::net";

// Shared by the server and every connection it accepted, so that a connection never
// outlives what it uses.
struct ServerShared {
  Handler handler;
  ServerLimits limits;
};

// The socket's executor is the connection's own strand.
// Serves HTTP/1.1, or HTTP/2 when the first bytes are the HTTP/2 connection preface.
boost::asio::awaitable<void> serve_connection(std::shared_ptr<const ServerShared> shared,
                                              boost::asio::ip::tcp::socket socket);

// `received` holds the bytes already read from the socket, the connection preface included.
boost::asio::awaitable<void> serve_http2(std::shared_ptr<const ServerShared> shared,
                                         boost::asio::ip::tcp::socket socket, std::string received);

// Headers about the connection or the body framing: each protocol writes its own.
bool is_connection_header(std::string_view name);

// Whether a response header can be written as it is (a token name; no CR, LF or NUL in the value).
bool is_writable_header(const Header& header);

}  // namespace quillmar::net::detail
