#pragma once
// libcurl's multi handle driven by the Asio event loop. curl says which sockets it wants
// watched and when it wants to be woken; this class keeps those sockets in one epoll set of
// its own and waits on that set from the strand that owns the handle. Internal to src/net.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::net::detail {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// The owner of an easy handle added to a CurlMulti; told when curl has finished with it.
class MultiTransfer {
 public:
  // Called on the strand after the easy handle has left the multi handle.
  virtual void on_done(CURLcode code) = 0;

 protected:
  ~MultiTransfer() = default;
};

// Calling rules. curl is not re-entrant and this class is not thread-safe:
// - Strand only: add, remove, unpause, kick, after_curl, and everything curl calls back
//   (the socket, timer, open- and close-socket callbacks, and through them a transfer's
//   write and header callbacks and on_done).
// - From a curl callback (inside curl_multi_socket_action, curl_multi_add_handle or
//   curl_easy_pause): never call into curl again. Record the wish instead (run_now_), or hand
//   the work to after_curl, which runs it once the call into curl has returned.
// - Re-entrancy the other way is expected: add() and unpause() may run a transfer's
//   callbacks before they return (a transfer can even finish inside add()); callers must not
//   hold state across them that those callbacks change.
// - Any thread: take_easy, give_back (under spare_mutex_), claim, unclaim, claimed (atomic).
// - A waiting coroutine is never resumed from inside curl nor inside the call that began its
//   wait: completions go through after_curl and a dispatch to the waiter's executor.
class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
 public:
  // Returns null and sets *error when curl cannot make a multi handle.
  // `max_idle_connections`: how many finished connections the handle keeps for reuse.
  static std::shared_ptr<CurlMulti> create(boost::asio::any_io_executor executor, std::string* error,
                                           long max_idle_connections = 256);
  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  const Strand& strand() const { return strand_; }

  // The following run on the strand only.
  // Starts a transfer; `owner` must stay alive until on_done or remove.
  CURLMcode add(CURL* easy, MultiTransfer* owner);
  // Takes an unfinished transfer out; curl closes its connection unless it is multiplexed.
  void remove(CURL* easy);
  // Lets a paused transfer go on (it may deliver held-back data before this returns) and has
  // curl look at it from one fresh strand turn.
  void unpause(CURL* easy);
  // Has curl look at a transfer soon, from a fresh strand turn.
  void kick(CURL* easy);
  // Runs `work` once the current strand turn has left curl: at the end of the drain or
  // action under way, or from a fresh turn when none is. Resuming a waiting coroutine there,
  // instead of from a posted turn of its own, spares the event loop a round per hand-over.
  template <class Work>
  void after_curl(Work work) {
    if (draining_) {
      deferred_.push_back(std::make_unique<DeferredOf<Work>>(std::move(work)));
    } else {
      boost::asio::post(strand_, std::move(work));
    }
  }
  // An easy handle ready for a new transfer: one given back earlier, or a new one (null when
  // curl cannot make one). Any thread.
  CURL* take_easy();
  // Takes back an easy handle that is not attached; keeps a few for reuse. Any thread.
  void give_back(CURL* easy);
  // Transfers that use this handle, counted from their creation to their destruction (before
  // they are added, so that a burst of new ones is spread at once). Any thread.
  void claim() { claimed_.fetch_add(1, std::memory_order_relaxed); }
  void unclaim() { claimed_.fetch_sub(1, std::memory_order_relaxed); }
  size_t claimed() const { return claimed_.load(std::memory_order_relaxed); }

 private:
  explicit CurlMulti(boost::asio::any_io_executor executor);

  static int socket_callback(CURL* easy, curl_socket_t fd, int what, void* self, void* socket_data);
  static curl_socket_t open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int close_socket(void* self, curl_socket_t fd);
  static int timer_callback(CURLM* multi, long timeout_ms, void* self);
  void on_socket(curl_socket_t fd, int what);
  uint8_t& state_of(curl_socket_t fd);         // grows the table to hold fd
  uint8_t* recorded_state(curl_socket_t fd);   // null when fd lies outside the table
  void prove_connection(CURL* easy);
  void on_timer(long timeout_ms);
  void arm_timer(std::chrono::steady_clock::time_point at);
  void on_timer_expired();
  void wait_for_sockets();
  void drain_ready();
  void act(curl_socket_t fd, int events);  // socket_action, then hands finished transfers back
  void post_act(curl_socket_t fd);          // act from a turn of its own
  void socket_action(curl_socket_t fd, int events);
  void drain_done();
  void run_deferred();

  struct Deferred {
    virtual ~Deferred() = default;
    virtual void run() = 0;
  };
  template <class Work>
  struct DeferredOf final : Deferred {
    explicit DeferredOf(Work w) : work(std::move(w)) {}
    void run() override { std::move(work)(); }
    Work work;
  };

  Strand strand_;
  CURLM* multi_ = nullptr;
  using Clock = std::chrono::steady_clock;
  boost::asio::steady_timer timer_;
  bool timer_armed_ = false;
  Clock::time_point timer_at_;                // when the timer fires, while armed
  std::optional<Clock::time_point> wanted_at_;  // when curl last asked to be woken
  // A level-triggered epoll set holding curl's sockets, itself watched through Asio.
  boost::asio::posix::stream_descriptor ready_set_;
  // What the set holds for each descriptor number (bits of SocketState). The socket of a pooled
  // connection curl opened through us stays in the set while the connection rests, which spares
  // two epoll_ctl per transfer; we hear when curl closes it, so a reused number is never
  // mistaken for it. Any other socket (a resolver's, one still connecting) leaves the set as
  // soon as curl lets go of it.
  std::vector<uint8_t> socket_state_;
  bool closing_ = false;
  // Inside one of our calls into curl that drives curl again when curl asks to run "now".
  bool in_curl_ = false;
  bool run_now_ = false;
  // Inside a drain or action: work from after_curl waits in deferred_ until it ends.
  bool draining_ = false;
  std::vector<std::unique_ptr<Deferred>> deferred_;
  std::atomic<size_t> claimed_{0};
  // Finished easy handles, reset: a new one costs curl several allocations and a 16 KiB buffer.
  std::mutex spare_mutex_;
  std::vector<CURL*> spare_easy_;
};

}  // namespace quillmar::net::detail
