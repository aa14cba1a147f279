#pragma once
// One request and its response, whichever protocol carries them: the request's cancellation,
// its read and write deadlines, and the one coroutine that runs the handler and relays the
// response. HTTP/1.1 and HTTP/2 only frame what it hands them (ResponseFraming).
// Not for use outside src/net.
#include "net/server_connection.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <string>

namespace quillmar::net::detail {

// How a response goes out, decided once for both protocols.
struct ResponseShape {
  bool head_only = false;  // a HEAD request: the head alone
  bool bodiless = false;   // 1xx, 204, 304: neither a body nor a length
  bool streamed = false;   // the body is the response's stream (left out all the same for HEAD)
};

// The protocol side of one exchange. Each write completes once its bytes are handed on (to
// the socket, or to the HTTP/2 session), and yields false when they cannot be: the client is
// gone or the connection failed.
class ResponseFraming {
 public:
  // The head; with it the whole body of a response that is not streamed (none for HEAD or a
  // bodiless status), or `first`, the first chunk of a streamed body, when there is one.
  // `ends`: the streamed body ends with `first`, and its end goes with it.
  virtual boost::asio::awaitable<bool> write_head(Response& response, const ResponseShape& shape, std::string* first,
                                                  bool ends) = 0;
  // One chunk of a streamed body; its bytes may be taken over. `ends`: the body's clean end
  // follows it at once.
  virtual boost::asio::awaitable<bool> write_chunk(std::string& chunk, bool ends) = 0;
  // The clean end of a streamed body.
  virtual boost::asio::awaitable<bool> write_end() = 0;
  // The response cannot be completed: the client must see it broken, not complete.
  virtual void abort() = 0;

 protected:
  ~ResponseFraming() = default;
};

class Exchange {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point kNever = Clock::time_point::max();

  enum class Outcome {
    complete,  // the whole response was handed on
    broken,    // it was not: a write failed, the body's stream broke or the handler failed
    gone,      // the client went away (or stopped taking the response) first
  };

  explicit Exchange(const ServerLimits& limits) : limits_(&limits) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // The coroutine that runs serve() must be bound to this slot: client_gone() fires it.
  boost::asio::cancellation_slot cancellation_slot() { return signal_.slot(); }
  bool gone() const { return gone_; }
  // The client went away or stopped taking the response: whatever the exchange waits on (the
  // handler, the body's next chunk, a write) is cancelled at once, and its deadlines end.
  void client_gone();

  // The two deadlines are plain stores, so that moving them costs nothing; the connection's
  // one timer enforces them. Each setter returns the time it set.
  // Request bytes are awaited: the next ones must come within the request stall limit.
  Clock::time_point await_request() { return read_by_ = Clock::now() + limits_->header_timeout; }
  void request_complete() { read_by_ = kNever; }
  // Response bytes wait on the client: it must take some within the client stall limit.
  Clock::time_point await_client() { return write_by_ = Clock::now() + limits_->write_timeout; }
  void client_caught_up() { write_by_ = kNever; }
  Clock::time_point read_deadline() const { return read_by_; }
  Clock::time_point write_deadline() const { return write_by_; }

  // Runs the handler on `request` and hands its response to `framing`: the head, then the body
  // chunk by chunk, each pulled from the response's stream only once the one before it was
  // handed on, so that a slow reader slows the producer instead of filling a buffer. The
  // stream is destroyed as soon as the exchange ends, which abandons its source.
  boost::asio::awaitable<Outcome> serve(const ServerShared& shared, Request& request, ResponseFraming& framing);

 private:
  const ServerLimits* limits_;
  boost::asio::cancellation_signal signal_;
  Clock::time_point read_by_ = kNever;
  Clock::time_point write_by_ = kNever;
  bool gone_ = false;
};

}  // namespace quillmar::net::detail
