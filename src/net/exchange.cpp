#include "net/exchange.hpp"

#include "log/log.hpp"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <optional>

namespace quillmar::net::detail {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

// Runs the handler; an exception it throws is logged and answered 500.
awaitable<Response> call_handler(const ServerShared& shared, Request& request) {
  std::optional<std::string> failure;
  try {
    co_return co_await shared.handler(request);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure.emplace();
  }
  // A handler that stops because its client went away has not failed.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    LOG_DEBUG(kLogTarget, "request handler for {} {} stopped: the client went away", request.method, request.target);
  } else if (failure->empty()) {
    LOG_ERROR(kLogTarget, "request handler for {} {} failed", request.method, request.target);
  } else {
    LOG_ERROR(kLogTarget, "request handler for {} {} failed: {}", request.method, request.target, *failure);
  }
  Response failed;
  failed.status = 500;
  co_return failed;
}

}  // namespace

void Exchange::client_gone() {
  read_by_ = kNever;
  write_by_ = kNever;
  if (gone_) return;
  gone_ = true;
  signal_.emit(asio::cancellation_type::terminal);
}

awaitable<Exchange::Outcome> Exchange::serve(const ServerShared& shared, Request& request, ResponseFraming& framing) {
  Response response;
  try {
    response = co_await call_handler(shared, request);
  } catch (const std::exception& e) {
    if (!gone_) {
      LOG_ERROR(kLogTarget, "request handler for {} {} failed: {}", request.method, request.target, e.what());
      framing.abort();
    }
    co_return gone_ ? Outcome::gone : Outcome::broken;
  }
  if (gone_) {
    LOG_DEBUG(kLogTarget, "client went away during {} {}", request.method, request.target);
    co_return Outcome::gone;
  }

  ResponseShape shape;
  shape.head_only = request.method == "HEAD";
  shape.bodiless = response.status < 200 || response.status == 204 || response.status == 304;
  shape.streamed = response.stream != nullptr && !shape.bodiless;
  if (!shape.streamed || shape.head_only) {
    response.stream.reset();
    if (co_await framing.write_head(response, shape, nullptr, false)) co_return Outcome::complete;
    co_return gone_ ? Outcome::gone : Outcome::broken;
  }

  // A first chunk that came with the upstream's head goes out with ours: one write, and the
  // client has its first event when it has the head.
  std::optional<StreamItem> first;
  try {
    first = co_await response.stream->chunk_if_ready();
  } catch (const std::exception&) {
    // Nothing taken: the stream's next() reports the failure.
  }
  if (first && (first->kind != StreamItem::Kind::chunk || first->data.empty())) first.reset();
  // A body that has ended already goes out whole with the head, its end included.
  // The end is still taken through next(), which lets the stream finish its own work (a tap's
  // closing log line) before the client sees the end.
  bool ends = first && response.stream->ended();
  if (ends) {
    StreamItem last = co_await response.stream->next();
    ends = last.kind == StreamItem::Kind::end;
  }
  if (!co_await framing.write_head(response, shape, first ? &first->data : nullptr, ends)) {
    response.stream.reset();
    co_return gone_ ? Outcome::gone : Outcome::broken;
  }
  if (ends) {
    response.stream.reset();
    co_return Outcome::complete;
  }
  for (;;) {
    StreamItem item;
    try {
      item = co_await response.stream->next();
    } catch (const std::exception& e) {
      item = StreamItem::failure(ClientError{e.what(), {}, e.what()});
    }
    if (gone_) {
      response.stream.reset();
      LOG_DEBUG(kLogTarget, "client went away during a streamed response");
      co_return Outcome::gone;
    }
    if (item.kind == StreamItem::Kind::chunk) {
      ends = response.stream->ended();
      if (ends) {
        StreamItem last = co_await response.stream->next();
        ends = last.kind == StreamItem::Kind::end;
      }
      if (co_await framing.write_chunk(item.data, ends)) {
        if (!ends) continue;
        response.stream.reset();
        co_return Outcome::complete;
      }
      response.stream.reset();
      co_return gone_ ? Outcome::gone : Outcome::broken;
    }
    response.stream.reset();
    if (item.kind == StreamItem::Kind::end) {
      if (co_await framing.write_end()) co_return Outcome::complete;
      co_return gone_ ? Outcome::gone : Outcome::broken;
    }
    LOG_DEBUG(kLogTarget, "streamed response broken: {}", item.error.message);
    framing.abort();
    co_return Outcome::broken;
  }
}

}  // namespace quillmar::net::detail
