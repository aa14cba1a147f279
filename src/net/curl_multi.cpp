#include "net/curl_multi.hpp"

#include "log/log.hpp"

#include <boost/asio/post.hpp>

#include <poll.h>

#include <mutex>
#include <vector>

namespace quillmar::net::detail {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "quillmar::net::curl";
constexpr long kMaxConnections = 256;

constexpr int kRead = 0;
constexpr int kWrite = 1;
constexpr int kPollBit[2] = {CURL_POLL_IN, CURL_POLL_OUT};
constexpr int kSelectBit[2] = {CURL_CSELECT_IN, CURL_CSELECT_OUT};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// One socket curl asked us to watch. The descriptor is borrowed: curl opens and closes it.
struct CurlMulti::SocketWatch {
  SocketWatch(const Strand& strand, curl_socket_t socket) : descriptor(strand), fd(socket) {}
  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd;
  int want = 0;  // CURL_POLL_* bits
  bool waiting[2] = {false, false};
  bool removed = false;
};

CurlMulti::CurlMulti(asio::any_io_executor executor)
    : strand_(asio::make_strand(std::move(executor))), timer_(strand_) {}

std::shared_ptr<CurlMulti> CurlMulti::create(asio::any_io_executor executor, std::string* error) {
  global_init();
  std::shared_ptr<CurlMulti> self(new CurlMulti(std::move(executor)));
  self->multi_ = curl_multi_init();
  if (self->multi_ == nullptr) {
    *error = "curl_multi_init failed";
    return nullptr;
  }
  curl_multi_setopt(self->multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::socket_callback);
  curl_multi_setopt(self->multi_, CURLMOPT_SOCKETDATA, self.get());
  curl_multi_setopt(self->multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::timer_callback);
  curl_multi_setopt(self->multi_, CURLMOPT_TIMERDATA, self.get());
  // Without a generous cache curl drops pooled connections under bursts of requests.
  curl_multi_setopt(self->multi_, CURLMOPT_MAXCONNECTS, kMaxConnections);
  return self;
}

CurlMulti::~CurlMulti() {
  closing_ = true;
  for (auto& [fd, watch] : sockets_) {
    watch->removed = true;
    boost::system::error_code ec;
    watch->descriptor.cancel(ec);
    watch->descriptor.release();
  }
  sockets_.clear();
  timer_.cancel();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

CURLMcode CurlMulti::add(CURL* easy, MultiTransfer* owner) {
  curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(owner));
  return curl_multi_add_handle(multi_, easy);
}

void CurlMulti::remove(CURL* easy) { curl_multi_remove_handle(multi_, easy); }

void CurlMulti::kick(CURL* easy) {
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK) fd = CURL_SOCKET_BAD;
  asio::post(strand_, [weak = weak_from_this(), fd] {
    auto self = weak.lock();
    if (!self) return;
    // Acting on the transfer's own socket moves it on without a sweep over every socket.
    if (fd != CURL_SOCKET_BAD && self->sockets_.contains(fd)) {
      self->act(fd, 0);
    } else {
      self->act(CURL_SOCKET_TIMEOUT, 0);
    }
  });
}

int CurlMulti::socket_callback(CURL*, curl_socket_t fd, int what, void* self, void*) {
  static_cast<CurlMulti*>(self)->on_socket(fd, what);
  return 0;
}

int CurlMulti::timer_callback(CURLM*, long timeout_ms, void* self) {
  static_cast<CurlMulti*>(self)->on_timer(timeout_ms);
  return 0;
}

void CurlMulti::on_socket(curl_socket_t fd, int what) {
  if (closing_) return;
  auto found = sockets_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (found == sockets_.end()) return;
    auto watch = found->second;
    sockets_.erase(found);
    watch->removed = true;
    boost::system::error_code ec;
    watch->descriptor.cancel(ec);
    // Never close: the descriptor belongs to curl.
    watch->descriptor.release();
    return;
  }
  if (found == sockets_.end()) {
    auto watch = std::make_shared<SocketWatch>(strand_, fd);
    boost::system::error_code ec;
    watch->descriptor.assign(fd, ec);
    if (ec) {
      LOG_WARN(kTarget, "cannot watch socket {}: {}", fd, ec.message());
      return;
    }
    found = sockets_.emplace(fd, std::move(watch)).first;
  }
  auto watch = found->second;
  watch->want = what;
  bool started = false;
  for (int direction : {kRead, kWrite}) {
    if ((what & kPollBit[direction]) != 0 && !watch->waiting[direction]) {
      start_wait(watch, direction);
      started = true;
    }
  }
  // The reactor is edge-triggered: readiness that arrived before the wait was queued would
  // never be reported, so look once now.
  if (started) recheck(watch);
}

void CurlMulti::on_timer(long timeout_ms) {
  if (closing_) return;
  if (timeout_ms < 0) {
    timer_.cancel();
    return;
  }
  // curl must not be re-entered from its own callback: act when the timer fires.
  timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->act(CURL_SOCKET_TIMEOUT, 0);
  });
}

void CurlMulti::start_wait(const std::shared_ptr<SocketWatch>& watch, int direction) {
  watch->waiting[direction] = true;
  auto kind = direction == kRead ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write;
  watch->descriptor.async_wait(kind, [weak = weak_from_this(), watch, direction](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    self->on_ready(watch, direction, ec);
  });
}

void CurlMulti::on_ready(const std::shared_ptr<SocketWatch>& watch, int direction, boost::system::error_code ec) {
  watch->waiting[direction] = false;
  if (ec || watch->removed || closing_ || (watch->want & kPollBit[direction]) == 0) return;
  // Queue the next wait before curl works so that no edge is lost meanwhile.
  start_wait(watch, direction);
  act(watch->fd, kSelectBit[direction]);
}

namespace {

short poll_events(int want) {
  short events = 0;
  if ((want & CURL_POLL_IN) != 0) events |= POLLIN;
  if ((want & CURL_POLL_OUT) != 0) events |= POLLOUT;
  return events;
}

// The CURL_CSELECT_* bits that poll's answer reports for what curl wants.
int select_bits(short revents, int want) {
  int events = 0;
  if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (want & CURL_POLL_IN) != 0) events |= CURL_CSELECT_IN;
  if ((revents & (POLLOUT | POLLERR)) != 0 && (want & CURL_POLL_OUT) != 0) events |= CURL_CSELECT_OUT;
  return events;
}

}  // namespace

void CurlMulti::recheck(const std::shared_ptr<SocketWatch>& watch) {
  if (watch->removed) return;
  pollfd p{watch->fd, poll_events(watch->want), 0};
  if (p.events == 0 || ::poll(&p, 1, 0) <= 0) return;
  post_ready(watch, select_bits(p.revents, watch->want));
}

// Like recheck for every watched socket, with one system call for all of them: a timer turn
// may have left any transfer with unread data, and thousands of open streams must not cost
// thousands of calls per turn.
void CurlMulti::recheck_all() {
  std::vector<pollfd> polled;
  polled.reserve(sockets_.size());
  for (const auto& [fd, watch] : sockets_) {
    short events = poll_events(watch->want);
    if (events != 0) polled.push_back(pollfd{fd, events, 0});
  }
  if (polled.empty() || ::poll(polled.data(), polled.size(), 0) <= 0) return;
  for (const pollfd& p : polled) {
    if (p.revents == 0) continue;
    auto found = sockets_.find(p.fd);
    if (found != sockets_.end()) post_ready(found->second, select_bits(p.revents, found->second->want));
  }
}

void CurlMulti::post_ready(const std::shared_ptr<SocketWatch>& watch, int events) {
  if (events == 0) return;
  asio::post(strand_, [weak = weak_from_this(), watch, events] {
    auto self = weak.lock();
    if (!self || watch->removed || self->closing_) return;
    self->act(watch->fd, events);
  });
}

void CurlMulti::act(curl_socket_t fd, int events) {
  if (closing_) return;
  int running = 0;
  CURLMcode rc = curl_multi_socket_action(multi_, fd, events, &running);
  if (rc != CURLM_OK) LOG_WARN(kTarget, "curl_multi_socket_action: {}", curl_multi_strerror(rc));
  drain_done();
  // curl may stop after one buffer while the socket is still ready; with an edge-triggered
  // reactor no new event would come, so look again.
  if (fd == CURL_SOCKET_TIMEOUT) {
    recheck_all();
  } else if (auto found = sockets_.find(fd); found != sockets_.end()) {
    recheck(found->second);
  }
}

void CurlMulti::drain_done() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    CURLcode code = message->data.result;
    void* owner = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner);
    curl_multi_remove_handle(multi_, easy);
    if (owner != nullptr) static_cast<MultiTransfer*>(owner)->on_done(code);
  }
}

}  // namespace quillmar::net::detail
