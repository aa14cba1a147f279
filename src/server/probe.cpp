#include "server/probe.hpp"

#include "base/text.hpp"
#include "base/url.hpp"
#include "log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace quillmar::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kTarget = "quillmar::server";
constexpr auto kProbeDeadline = std::chrono::seconds(5);
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// One probe: the connecting task and its deadline share this state on one strand, and
// whichever finishes first writes the one log line.
struct Probe {
  Probe(asio::any_io_executor executor, std::string target_text)
      : strand(asio::make_strand(std::move(executor))),
        resolver(strand),
        socket(strand),
        timer(strand),
        target(std::move(target_text)) {}

  asio::strand<asio::any_io_executor> strand;
  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer timer;
  std::string target;
  bool finished = false;

  void finish_reachable() {
    finish();
    LOG_INFO(kTarget, "TCP probe {} \u2192 reachable", target);
  }
  void finish_unreachable(std::string_view reason) {
    finish();
    LOG_ERROR(kTarget, "TCP probe {} \u2192 unreachable: {}", target, reason);
  }
  void finish() {
    finished = true;
    timer.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
  }
};

asio::awaitable<void> watch_deadline(std::shared_ptr<Probe> probe) {
  auto [ec] = co_await probe->timer.async_wait(kAwait);
  if (ec || probe->finished) co_return;
  probe->finished = true;
  LOG_ERROR(kTarget, "TCP probe {} \u2192 timed out (5s)", probe->target);
  // A lookup already running in the resolver's thread cannot be interrupted; its late answer
  // finds the probe finished and is dropped.
  probe->resolver.cancel();
  boost::system::error_code ignored;
  probe->socket.close(ignored);
}

asio::awaitable<void> connect(std::shared_ptr<Probe> probe) {
  std::string_view target = probe->target;
  size_t colon = target.rfind(':');
  std::string_view host = colon == std::string_view::npos ? target : target.substr(0, colon);
  std::string_view port = colon == std::string_view::npos ? std::string_view() : target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  // A literal address is taken as it is, without asking the system resolver.
  boost::system::error_code literal_error;
  asio::ip::make_address(host, literal_error);
  auto flags = literal_error ? tcp::resolver::flags() : tcp::resolver::numeric_host;
  // The resolver runs the system lookup on its own thread, never on a worker.
  auto [resolve_error, endpoints] = co_await probe->resolver.async_resolve(host, port, flags, kAwait);
  if (probe->finished) co_return;
  if (resolve_error) co_return probe->finish_unreachable(resolve_error.message());
  if (endpoints.empty()) co_return probe->finish_unreachable("could not resolve to any address");

  boost::system::error_code last_error;
  for (const auto& entry : endpoints) {
    boost::system::error_code ignored;
    probe->socket.close(ignored);
    auto [connect_error] = co_await probe->socket.async_connect(entry.endpoint(), kAwait);
    if (probe->finished) co_return;
    if (!connect_error) co_return probe->finish_reachable();
    last_error = connect_error;
  }
  probe->finish_unreachable(last_error.message());
}

}  // namespace

void probe_upstream(asio::any_io_executor executor, std::string target, std::chrono::steady_clock::duration deadline) {
  auto probe = std::make_shared<Probe>(std::move(executor), std::move(target));
  probe->timer.expires_after(deadline);
  asio::co_spawn(probe->strand, watch_deadline(probe), asio::detached);
  asio::co_spawn(probe->strand, connect(probe), asio::detached);
}

void probe_upstream(asio::any_io_executor executor, std::string target) {
  probe_upstream(std::move(executor), std::move(target), kProbeDeadline);
}

std::string probe_target(std::string_view url) {
  base::UrlParts parts = base::split_url(url);
  std::string_view authority = parts.authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close != std::string_view::npos) {
      host = authority.substr(0, close + 1);
      std::string_view after = authority.substr(close + 1);
      if (after.starts_with(':')) port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (port.empty()) port = base::iequals(parts.scheme, "http") ? "80" : "443";

  std::string target(host);
  target += ':';
  target += port;
  return target;
}

}  // namespace quillmar::server
