#include "net/curl_multi.hpp"

#include "log/log.hpp"

#include <boost/asio/post.hpp>

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace quillmar::net::detail {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "quillmar::net::curl";
// Sockets handled per strand turn; more ready ones are taken in the next turn, so that one
// busy moment cannot hold the thread for long.
constexpr int kBatch = 64;
// Easy handles kept for reuse: enough for the transfers of a busy moment, few enough that an
// idle handle holds little memory (about 30 KiB each).
constexpr size_t kSpareEasyHandles = 64;

// Bits of CurlMulti::socket_state_.
enum SocketState : uint8_t {
  kOurs = 1,      // opened by open_socket
  kInSet = 2,     // registered in the epoll set, for the events below
  kIn = 4,
  kOut = 8,
  kResting = 16,  // in the set, but curl has let go of it (its connection is pooled)
  // The socket of a connection that carried a whole transfer. curl closes such a socket
  // through close_socket, so its state cannot outlive it; a socket that never finished
  // connecting, by contrast, curl may close behind our back, and its number may come back as
  // a resolver's socket. Only these are left in the set or spared a system call.
  kProven = 32,
};
constexpr uint8_t kKnown = kOurs | kProven | kInSet;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

CurlMulti::CurlMulti(asio::any_io_executor executor)
    : strand_(asio::make_strand(std::move(executor))), timer_(strand_), ready_set_(strand_) {}

std::shared_ptr<CurlMulti> CurlMulti::create(asio::any_io_executor executor, std::string* error,
                                             long max_idle_connections) {
  global_init();
  std::shared_ptr<CurlMulti> self(new CurlMulti(std::move(executor)));
  int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) {
    *error = std::string("epoll_create1 failed: ") + std::strerror(errno);
    return nullptr;
  }
  boost::system::error_code ec;
  self->ready_set_.assign(epoll_fd, ec);
  if (ec) {
    ::close(epoll_fd);
    *error = "cannot watch the epoll set: " + ec.message();
    return nullptr;
  }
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
  curl_multi_setopt(self->multi_, CURLMOPT_MAXCONNECTS, max_idle_connections);
  asio::post(self->strand_, [weak = self->weak_from_this()] {
    if (auto live = weak.lock()) live->wait_for_sockets();
  });
  return self;
}

CurlMulti::~CurlMulti() {
  closing_ = true;
  for (CURL* easy : spare_easy_) curl_easy_cleanup(easy);
  timer_.cancel();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  boost::system::error_code ignored;
  ready_set_.close(ignored);
}

namespace {

// Sets a flag for the length of a scope and puts back what it was.
class FlagScope {
 public:
  explicit FlagScope(bool& flag) : flag_(flag), saved_(flag) { flag_ = true; }
  ~FlagScope() { flag_ = saved_; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  bool& flag_;
  bool saved_;
};

}  // namespace

CURLMcode CurlMulti::add(CURL* easy, MultiTransfer* owner) {
  curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(owner));
  // A connection keeps the callbacks of the transfer that opened it, also once it serves others.
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &CurlMulti::open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlMulti::close_socket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
  CURLMcode rc;
  {
    FlagScope scope(in_curl_);
    rc = curl_multi_add_handle(multi_, easy);
  }
  // curl wants to start the new transfer at once: do so now rather than from another turn.
  // Not act(): the caller is starting a wait, which must not complete inside this call.
  // The wish is taken here, or socket_action() would act on it a second time.
  if (run_now_) {
    run_now_ = false;
    socket_action(CURL_SOCKET_TIMEOUT, 0);
    drain_done();
  }
  return rc;
}

CURL* CurlMulti::take_easy() {
  {
    std::lock_guard lock(spare_mutex_);
    if (!spare_easy_.empty()) {
      CURL* easy = spare_easy_.back();
      spare_easy_.pop_back();
      return easy;
    }
  }
  return curl_easy_init();
}

void CurlMulti::give_back(CURL* easy) {
  // Drops every option, so nothing points into the finished transfer any more.
  curl_easy_reset(easy);
  {
    std::lock_guard lock(spare_mutex_);
    if (spare_easy_.size() < kSpareEasyHandles) {
      spare_easy_.push_back(easy);
      return;
    }
  }
  curl_easy_cleanup(easy);
}

void CurlMulti::remove(CURL* easy) { curl_multi_remove_handle(multi_, easy); }

void CurlMulti::unpause(CURL* easy) {
  {
    // curl asks to run the transfer "now" from inside the call: note it rather than post a turn.
    FlagScope scope(in_curl_);
    curl_easy_pause(easy, CURLPAUSE_CONT);
  }
  if (run_now_) {
    // One turn runs every due transfer, this one included.
    run_now_ = false;
    return post_act(CURL_SOCKET_TIMEOUT);
  }
  kick(easy);
}

void CurlMulti::kick(CURL* easy) {
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK) fd = CURL_SOCKET_BAD;
  // Acting on the transfer's own socket moves it on without running every due timer.
  post_act(fd == CURL_SOCKET_BAD ? CURL_SOCKET_TIMEOUT : fd);
}

void CurlMulti::post_act(curl_socket_t fd) {
  asio::post(strand_, [weak = weak_from_this(), fd] {
    if (auto self = weak.lock()) self->act(fd, 0);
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

curl_socket_t CurlMulti::open_socket(void* self, curlsocktype, curl_sockaddr* address) {
  curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd >= 0) static_cast<CurlMulti*>(self)->state_of(fd) = kOurs;
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// Also called while the multi handle is cleaned up: the socket must be closed whatever state
// we are in. Closing takes it out of the epoll set.
int CurlMulti::close_socket(void* self, curl_socket_t fd) {
  auto* multi = static_cast<CurlMulti*>(self);
  if (uint8_t* state = multi->recorded_state(fd)) *state = 0;
  return ::close(fd);
}

uint8_t& CurlMulti::state_of(curl_socket_t fd) {
  if (static_cast<size_t>(fd) >= socket_state_.size()) socket_state_.resize(static_cast<size_t>(fd) + 64, 0);
  return socket_state_[fd];
}

uint8_t* CurlMulti::recorded_state(curl_socket_t fd) {
  return fd >= 0 && static_cast<size_t>(fd) < socket_state_.size() ? &socket_state_[fd] : nullptr;
}

// The connection a transfer just completed on stays open in the pool, if anywhere; from now on
// curl closes its socket only through close_socket.
void CurlMulti::prove_connection(CURL* easy) {
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK) return;
  uint8_t* state = recorded_state(fd);
  if (state != nullptr && (*state & kOurs) != 0) *state |= kProven;
}

void CurlMulti::on_socket(curl_socket_t fd, int what) {
  if (closing_ || fd < 0) return;
  const int epoll_fd = ready_set_.native_handle();
  uint8_t& state = state_of(fd);
  const bool known = (state & kKnown) == kKnown;
  if (what == CURL_POLL_REMOVE) {
    if (known) {
      state |= kResting;
      return;
    }
    // curl tells before it closes the socket; a socket already gone has left the set anyway.
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    state &= kOurs | kProven;
    return;
  }
  const uint8_t wanted = ((what & CURL_POLL_IN) != 0 ? kIn : 0) | ((what & CURL_POLL_OUT) != 0 ? kOut : 0);
  if (known && (state & (kIn | kOut)) == wanted) {
    state &= static_cast<uint8_t>(~kResting);
    return;
  }
  const bool ours = (state & kOurs) != 0;
  epoll_event event{};
  if ((wanted & kIn) != 0) event.events |= EPOLLIN;
  if ((wanted & kOut) != 0) event.events |= EPOLLOUT;
  event.data.fd = fd;
  // Level-triggered: a socket curl left data on stays ready, so nothing is lost when curl
  // reads only part of it, and no socket needs looking at again by hand. What the set holds
  // for a socket not opened through us is not known for sure: try one way, then the other.
  uint8_t identity = state & (kOurs | kProven);
  const int first = ours && (state & kInSet) == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (::epoll_ctl(epoll_fd, first, fd, &event) != 0) {
    // The set did not hold what we thought: this number no longer means the socket we knew.
    identity = 0;
    const int second = first == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if ((errno != ENOENT && errno != EEXIST) || ::epoll_ctl(epoll_fd, second, fd, &event) != 0) {
      LOG_WARN(kTarget, "cannot watch socket {}: {}", fd, std::strerror(errno));
      state = 0;
      return;
    }
  }
  state = static_cast<uint8_t>(identity | kInSet | wanted);
}

// Moving the timer costs a system call, and curl moves its wish at least twice per transfer
// (its time limits when it starts, none when it ends). So the timer is only ever brought
// forward: a wake-up earlier than curl wants finds nothing due and waits on for the rest, one
// curl no longer wants does nothing.
void CurlMulti::on_timer(long timeout_ms) {
  if (closing_) return;
  if (timeout_ms < 0) {
    wanted_at_.reset();
    return;
  }
  // curl must not be re-entered from its own callback. "Now" (as after every new transfer)
  // needs no timer: the call into curl under way acts once it has returned, or a later turn does.
  if (timeout_ms == 0) {
    wanted_at_.reset();
    if (in_curl_) {
      run_now_ = true;
      return;
    }
    return post_act(CURL_SOCKET_TIMEOUT);
  }
  const auto at = Clock::now() + std::chrono::milliseconds(timeout_ms);
  wanted_at_ = at;
  if (!timer_armed_ || at < timer_at_) arm_timer(at);
}

void CurlMulti::arm_timer(Clock::time_point at) {
  timer_armed_ = true;
  timer_at_ = at;
  timer_.expires_at(at);
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;  // moved forward or stopped
    if (auto self = weak.lock()) self->on_timer_expired();
  });
}

void CurlMulti::on_timer_expired() {
  timer_armed_ = false;
  if (closing_ || !wanted_at_) return;
  // curl tells a wish only once: when it is still ahead, keep waiting for it.
  if (Clock::now() < *wanted_at_) return arm_timer(*wanted_at_);
  wanted_at_.reset();
  act(CURL_SOCKET_TIMEOUT, 0);
}

// Waiting on the set re-examines it (Asio re-arms the descriptor for every wait), so readiness
// left over from a drain, or arising before the wait is queued, still wakes it.
void CurlMulti::wait_for_sockets() {
  if (closing_) return;
  ready_set_.async_wait(asio::posix::stream_descriptor::wait_read,
                        [weak = weak_from_this()](boost::system::error_code ec) {
                          auto self = weak.lock();
                          if (!self || ec || self->closing_) return;
                          self->drain_ready();
                        });
}

// Hands the ready sockets to curl, a batch per strand turn; sockets curl did not empty stay
// ready and wake the next wait.
void CurlMulti::drain_ready() {
  if (closing_) return;
  FlagScope draining(draining_);
  std::array<epoll_event, kBatch> events;
  int n = ::epoll_wait(ready_set_.native_handle(), events.data(), kBatch, 0);
  for (int i = 0; i < n; ++i) {
    const curl_socket_t fd = events[i].data.fd;
    uint8_t* state = recorded_state(fd);
    if (state != nullptr && (*state & kResting) != 0) {
      // A pooled connection the server closed or wrote to: curl finds out when it next
      // checks the connection; meanwhile it would keep the level-triggered set ready.
      ::epoll_ctl(ready_set_.native_handle(), EPOLL_CTL_DEL, fd, nullptr);
      *state &= kOurs | kProven;
      continue;
    }
    const uint32_t got = events[i].events;
    int bits = 0;
    if ((got & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) bits |= CURL_CSELECT_IN;
    if ((got & (EPOLLOUT | EPOLLERR)) != 0) bits |= CURL_CSELECT_OUT;
    if ((got & EPOLLERR) != 0) bits |= CURL_CSELECT_ERR;
    socket_action(fd, bits);
  }
  if (n > 0) drain_done();
  run_deferred();
  if (n == kBatch) {
    asio::post(strand_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->drain_ready();
    });
  } else {
    wait_for_sockets();
  }
}

void CurlMulti::socket_action(curl_socket_t fd, int events) {
  FlagScope scope(in_curl_);
  int running = 0;
  CURLMcode rc = curl_multi_socket_action(multi_, fd, events, &running);
  // A few rounds at once; should curl keep asking, the rest waits for a turn of its own.
  for (int round = 0; rc == CURLM_OK && run_now_ && round < 8; ++round) {
    run_now_ = false;
    rc = curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  }
  if (run_now_) {
    run_now_ = false;
    post_act(CURL_SOCKET_TIMEOUT);
  }
  if (rc != CURLM_OK) LOG_WARN(kTarget, "curl_multi_socket_action: {}", curl_multi_strerror(rc));
}

void CurlMulti::act(curl_socket_t fd, int events) {
  if (closing_) return;
  FlagScope draining(draining_);
  socket_action(fd, events);
  drain_done();
  run_deferred();
}

// What curl's callbacks handed on runs now that curl has returned; it may start or finish
// transfers, whose hand-overs join the queue.
void CurlMulti::run_deferred() {
  while (!deferred_.empty()) {
    auto batch = std::move(deferred_);
    deferred_.clear();
    for (auto& work : batch) work->run();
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
    if (code == CURLE_OK) prove_connection(easy);
    curl_multi_remove_handle(multi_, easy);
    if (owner != nullptr) static_cast<MultiTransfer*>(owner)->on_done(code);
  }
}

}  // namespace quillmar::net::detail
