#pragma once
// HTTP/1.1 over plain TCP for upstreams that need neither TLS nor a proxy: the local LLM
// server and loopback gateways, which carry most requests. libcurl's per-transfer set-up (URL
// parsing, option handling, header formatting, a liveness poll per reused connection) cost
// about as much CPU as the rest of the proxy together; this engine writes the request in one
// call and reads the answer with Beast's parser. Everything else (https, proxies, user-info in
// the URL) stays with curl. Internal to src/net.
#include "net/http_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillmar::net::detail {

// Where a plain-HTTP request goes, taken from its URL.
struct PlainTarget {
  std::string host;       // as written, brackets of an IPv6 literal removed
  uint16_t port = 80;
  std::string authority;  // host[:port] as written: the Host header and the pool's key
  std::string target;     // path and query; "/" when the URL has none
};

// The target of an http:// URL this engine can carry: no user-info, a valid port. Nothing for
// anything else.
std::optional<PlainTarget> plain_target(std::string_view url);

class PlainConnection;

// The pooled connections of one event loop and the requests sent over them. Thread-safe; a
// request's socket belongs to the loop it was opened on.
class PlainHttp : public std::enable_shared_from_this<PlainHttp> {
 public:
  PlainHttp(boost::asio::any_io_executor loop, ClientOptions options);
  ~PlainHttp();

  // Sends the request (not following redirects) and waits for the response head. The request
  // is read, not kept: the body is written before this returns.
  boost::asio::awaitable<Result<std::unique_ptr<ClientResponse>, ClientError>> send(const OutgoingRequest& request,
                                                                                    const PlainTarget& target);

  // Hands a finished connection back for reuse.
  void give_back(std::shared_ptr<PlainConnection> connection);

 private:
  std::shared_ptr<PlainConnection> take_idle(const std::string& authority);

  boost::asio::any_io_executor loop_;
  ClientOptions options_;
  std::mutex mutex_;  // guards idle_; never held across I/O
  std::unordered_map<std::string, std::vector<std::shared_ptr<PlainConnection>>> idle_;
};

}  // namespace quillmar::net::detail
