// HTTP/2 without TLS on an accepted connection, through nghttp2's server session. Every
// request runs as a coroutine of its own on the connection's strand, so the requests of one
// connection proceed concurrently; nghttp2 callbacks never suspend and only record what
// happened, the coroutines act on it after nghttp2 returns.
#include "log/log.hpp"
#include "net/server_connection.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

namespace quillmar::net::detail {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kBodyPadding = 64;
// Frames gathered into one socket write.
constexpr size_t kWriteBatch = 64 * 1024;

// One request/response exchange.
struct Http2Stream {
  explicit Http2Stream(int32_t id, const asio::any_io_executor& executor)
      : id(id), wake(executor, asio::steady_timer::time_point::max()) {}

  int32_t id;
  Request request;
  Clock::time_point last_received = Clock::now();  // while the request is incomplete
  size_t header_bytes = 0;
  bool started = false;        // the handler has been started
  bool closed = false;         // nghttp2 closed the stream: reset, finished, or connection gone

  Response response;
  size_t body_offset = 0;     // whole body: bytes handed to nghttp2
  std::string chunk;          // streamed body: the chunk being sent
  size_t chunk_offset = 0;
  bool body_ended = false;    // streamed body: no more chunks

  Drain::InFlight in_flight;                    // from the head until the last frame is written
  bool work_done = false;                       // the current handler call or next() has ended
  asio::steady_timer wake;                      // cancelled whenever the stream's coroutine should look again
  asio::cancellation_signal cancel;             // fires the cancellation slot of the handler or next()
};

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(std::shared_ptr<const ServerShared> shared, tcp::socket socket)
      : shared_(std::move(shared)), limits_(shared_->limits), socket_(std::move(socket)),
        write_wake_(socket_.get_executor(), asio::steady_timer::time_point::max()),
        idle_timer_(socket_.get_executor()) {}
  ~Http2Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  awaitable<void> run(std::string received);

 private:
  bool start_session();
  awaitable<bool> read_loop(std::string received);
  awaitable<void> write_loop();
  awaitable<void> idle_watch();
  bool receive(const uint8_t* data, size_t size);
  void act_on_callbacks();
  void want_write() { write_wake_.cancel(); }
  void shut_down();
  // The server is stopping: no new streams; the connection ends once its streams are done.
  void go_away();

  awaitable<void> serve_stream(std::shared_ptr<Http2Stream> stream);
  template <class T>
  awaitable<std::optional<T>> cancellable(std::shared_ptr<Http2Stream> stream, awaitable<T> work);
  template <class T>
  awaitable<std::optional<T>> wait_for_work(std::shared_ptr<Http2Stream> stream, std::shared_ptr<std::optional<T>> result,
                                            std::shared_ptr<std::exception_ptr> error);
  bool submit_response(Http2Stream& stream, bool head_only);
  void respond_directly(Http2Stream& stream, int status);

  Http2Stream* find_stream(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // nghttp2 callbacks.
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t flags, void* user_data);
  static int on_data_chunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data, size_t len,
                           void* user_data);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user_data);
  static ssize_t read_whole_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* data_flags,
                                 nghttp2_data_source* source, void*);
  static ssize_t read_streamed_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* data_flags,
                                    nghttp2_data_source* source, void*);

  std::shared_ptr<const ServerShared> shared_;
  const ServerLimits& limits_;
  tcp::socket socket_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Http2Stream>> streams_;
  // Recorded inside nghttp2 callbacks, acted on once nghttp2 has returned.
  std::vector<std::shared_ptr<Http2Stream>> ready_;
  std::vector<std::shared_ptr<Http2Stream>> dropped_;
  asio::steady_timer write_wake_;
  asio::steady_timer idle_timer_;
  Clock::time_point last_active_ = Clock::now();
  bool done_ = false;
  // Streams closed by nghttp2 whose last frames are still on their way to the socket.
  std::vector<Drain::InFlight> flushing_;
  Drain::Hook drain_hook_;
};

awaitable<void> Http2Connection::run(std::string received) {
  if (!start_session()) co_return;
  auto self = shared_from_this();
  auto executor = socket_.get_executor();
  asio::co_spawn(executor, write_loop(), [self](std::exception_ptr) { self->shut_down(); });
  asio::co_spawn(executor, idle_watch(), [self](std::exception_ptr) {});
  drain_hook_ = shared_->drain->on_drain([weak = weak_from_this(), executor] {
    asio::post(executor, [weak] {
      if (auto connection = weak.lock()) connection->go_away();
    });
  });
  // A protocol error leaves the writer to send GOAWAY; it shuts the connection down when done.
  if (co_await read_loop(std::move(received))) shut_down();
}

bool Http2Connection::start_session() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
  int rv = nghttp2_session_server_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) {
    LOG_ERROR(kLogTarget, "HTTP/2 session could not be created: {}", nghttp2_strerror(rv));
    session_ = nullptr;
    return false;
  }
  const uint32_t window = std::min<uint32_t>(limits_.h2_initial_window, NGHTTP2_MAX_WINDOW_SIZE);
  std::array<nghttp2_settings_entry, 3> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.h2_max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<uint32_t>(std::min<size_t>(limits_.max_header_bytes, UINT32_MAX))},
  }};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  // The connection window is shared by all streams: give it room for several full ones.
  const auto connection_window =
      static_cast<int32_t>(std::min<uint64_t>(uint64_t{window} * 8, NGHTTP2_MAX_WINDOW_SIZE));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, connection_window);
  return true;
}

// True when the connection ended under it; false after a protocol error.
awaitable<bool> Http2Connection::read_loop(std::string received) {
  if (!receive(reinterpret_cast<const uint8_t*>(received.data()), received.size())) co_return false;
  std::array<uint8_t, 16 * 1024> buffer;
  while (!done_) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), use_tuple);
    if (ec) {
      LOG_DEBUG(kLogTarget, "HTTP/2 connection closed: {}", ec.message());
      co_return true;
    }
    if (!receive(buffer.data(), n)) co_return false;
  }
  co_return true;
}

// Feeds received bytes to nghttp2; false when the connection is to end.
bool Http2Connection::receive(const uint8_t* data, size_t size) {
  last_active_ = Clock::now();
  ssize_t rv = nghttp2_session_mem_recv(session_, data, size);
  if (rv < 0) {
    LOG_DEBUG(kLogTarget, "HTTP/2 protocol error from client: {}", nghttp2_strerror(static_cast<int>(rv)));
    // nghttp2 has queued a GOAWAY where the protocol asks for one; let the writer send it.
    nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
    act_on_callbacks();
    want_write();
    return false;
  }
  act_on_callbacks();
  want_write();
  return true;
}

void Http2Connection::act_on_callbacks() {
  auto self = shared_from_this();
  auto executor = socket_.get_executor();
  for (auto& stream : std::exchange(ready_, {})) {
    asio::co_spawn(executor, serve_stream(stream), [self](std::exception_ptr e) {
      if (e) LOG_ERROR(kLogTarget, "HTTP/2 stream failed");
    });
  }
  for (auto& stream : std::exchange(dropped_, {})) {
    // Reset by the client, or the connection is gone before the response was complete.
    stream->cancel.emit(asio::cancellation_type::all);
    stream->wake.cancel();
  }
}

awaitable<void> Http2Connection::write_loop() {
  std::string out;
  while (!done_) {
    out.clear();
    while (out.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        LOG_DEBUG(kLogTarget, "HTTP/2 send failed: {}", nghttp2_strerror(static_cast<int>(n)));
        co_return;
      }
      if (n == 0) break;
      // The data pointer is only good until the next nghttp2 call: copy before writing.
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    act_on_callbacks();
    if (out.empty()) {
      flushing_.clear();
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) co_return;
      write_wake_.expires_at(asio::steady_timer::time_point::max());
      co_await write_wake_.async_wait(use_tuple);
      continue;
    }
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out), use_tuple);
    if (ec) {
      LOG_DEBUG(kLogTarget, "HTTP/2 write failed: {}", ec.message());
      co_return;
    }
    flushing_.clear();
    last_active_ = Clock::now();
  }
}

// Closes a connection that has had no open stream for the idle limit, and resets a stream
// whose request stalls for longer than the head limit (slowloris).
awaitable<void> Http2Connection::idle_watch() {
  while (!done_) {
    auto now = Clock::now();
    auto next_check = now + limits_.idle_timeout;
    if (streams_.empty()) {
      if (now >= last_active_ + limits_.idle_timeout) {
        LOG_DEBUG(kLogTarget, "HTTP/2 connection idle, closing");
        nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
        want_write();
        co_return;
      }
      next_check = last_active_ + limits_.idle_timeout;
    }
    std::vector<int32_t> stalled;
    for (const auto& [id, stream] : streams_) {
      if (stream->started) continue;
      auto deadline = stream->last_received + limits_.header_timeout;
      if (now >= deadline) {
        stalled.push_back(id);
      } else {
        next_check = std::min(next_check, deadline);
      }
    }
    for (int32_t id : stalled) {
      LOG_DEBUG(kLogTarget, "HTTP/2 request on stream {} stalled, resetting it", id);
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      want_write();
    }
    // Cancelled early when a new stream may need an earlier check.
    idle_timer_.expires_at(next_check);
    co_await idle_timer_.async_wait(use_tuple);
  }
}

void Http2Connection::shut_down() {
  if (done_) return;
  done_ = true;
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  idle_timer_.cancel();
  write_wake_.cancel();
  flushing_.clear();
  for (auto& [id, stream] : std::exchange(streams_, {})) {
    stream->closed = true;
    stream->cancel.emit(asio::cancellation_type::all);
    stream->wake.cancel();
  }
}

void Http2Connection::go_away() {
  if (done_) return;
  // Streams up to the last one begun are answered; the client knows any later one was not seen.
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  want_write();
}

// ---- nghttp2 callbacks: record only, never suspend.

int Http2Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto* self = static_cast<Http2Connection*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  int32_t id = frame->hd.stream_id;
  auto stream = std::make_shared<Http2Stream>(id, self->socket_.get_executor());
  stream->in_flight = self->shared_->drain->begin_request();
  self->streams_[id] = std::move(stream);
  if (self->idle_timer_.expiry() > Clock::now() + self->limits_.header_timeout) self->idle_timer_.cancel();
  return 0;
}

int Http2Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                               const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
  auto* self = static_cast<Http2Connection*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Http2Stream* stream = self->find_stream(frame->hd.stream_id);
  if (!stream || stream->started) return 0;
  stream->last_received = Clock::now();
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  // Counted as an HTTP/1.1 head would be: "name: value\r\n".
  stream->header_bytes += namelen + valuelen + 4;
  if (stream->header_bytes > self->limits_.max_header_bytes) return 0;
  Request& request = stream->request;
  if (n == ":method") {
    request.method = std::string(v);
  } else if (n == ":path") {
    request.target = std::string(v);
  } else if (n == ":authority") {
    if (!request.headers.contains("host")) request.headers.add("host", std::string(v));
  } else if (!n.empty() && n.front() != ':') {
    request.headers.add(std::string(n), std::string(v));
  }
  return 0;
}

int Http2Connection::on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                                   void* user_data) {
  auto* self = static_cast<Http2Connection*>(user_data);
  Http2Stream* stream = self->find_stream(stream_id);
  if (!stream || stream->started) return 0;
  stream->last_received = Clock::now();
  Request& request = stream->request;
  if (request.body.size() + len > self->limits_.max_body_bytes) {
    // Not read on: the handler answers now and the rest of the body is dropped.
    request.body_status = BodyStatus::too_large;
    request.body = std::string();
    stream->started = true;
    self->ready_.push_back(self->streams_[stream_id]);
    return 0;
  }
  request.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int Http2Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto* self = static_cast<Http2Connection*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto it = self->streams_.find(frame->hd.stream_id);
  if (it == self->streams_.end()) return 0;
  Http2Stream& stream = *it->second;
  if (stream.started) return 0;
  const bool ended = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    Request& request = stream.request;
    if (stream.header_bytes > self->limits_.max_header_bytes) {
      stream.started = true;
      self->respond_directly(stream, 431);
      return 0;
    }
    if (const std::string* length = request.headers.find("content-length")) {
      uint64_t declared = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
      if (ec == std::errc() && end == length->data() + length->size()) {
        if (declared > self->limits_.max_body_bytes) {
          request.body_status = BodyStatus::too_large;
          stream.started = true;
          self->ready_.push_back(it->second);
          return 0;
        }
        request.body.reserve(declared + kBodyPadding);
      }
    }
  }
  if (ended) {
    stream.started = true;
    self->ready_.push_back(it->second);
  }
  return 0;
}

int Http2Connection::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
  auto* self = static_cast<Http2Connection*>(user_data);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  it->second->closed = true;
  self->flushing_.push_back(std::move(it->second->in_flight));
  self->dropped_.push_back(std::move(it->second));
  self->streams_.erase(it);
  if (self->streams_.empty()) self->last_active_ = Clock::now();
  return 0;
}

ssize_t Http2Connection::read_whole_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* data_flags,
                                         nghttp2_data_source* source, void*) {
  auto* stream = static_cast<Http2Stream*>(source->ptr);
  const std::string& body = stream->response.body;
  size_t n = std::min(length, body.size() - stream->body_offset);
  std::memcpy(buf, body.data() + stream->body_offset, n);
  stream->body_offset += n;
  if (stream->body_offset == body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

ssize_t Http2Connection::read_streamed_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                            uint32_t* data_flags, nghttp2_data_source* source, void*) {
  auto* stream = static_cast<Http2Stream*>(source->ptr);
  if (stream->chunk_offset < stream->chunk.size()) {
    size_t n = std::min(length, stream->chunk.size() - stream->chunk_offset);
    std::memcpy(buf, stream->chunk.data() + stream->chunk_offset, n);
    stream->chunk_offset += n;
    if (stream->chunk_offset == stream->chunk.size()) {
      // Handed over in full: the producer may fetch the next chunk.
      stream->chunk.clear();
      stream->chunk_offset = 0;
      stream->wake.cancel();
    }
    return static_cast<ssize_t>(n);
  }
  if (stream->body_ended) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  return NGHTTP2_ERR_DEFERRED;
}

// ---- per-stream coroutines.

void Http2Connection::respond_directly(Http2Stream& stream, int status) {
  std::string code = std::to_string(status);
  nghttp2_nv status_header{reinterpret_cast<uint8_t*>(const_cast<char*>(":status")),
                           reinterpret_cast<uint8_t*>(code.data()), 7, code.size(), NGHTTP2_NV_FLAG_NONE};
  nghttp2_submit_response(session_, stream.id, &status_header, 1, nullptr);
}

bool Http2Connection::submit_response(Http2Stream& stream, bool head_only) {
  Response& response = stream.response;
  const int status = response.status;
  const bool bodiless_status = status < 200 || status == 204 || status == 304;
  const bool streamed = response.stream != nullptr && !bodiless_status && !head_only;

  std::vector<std::string> names;  // lower-case names live here while nghttp2 copies them
  names.reserve(response.headers.size());
  std::vector<nghttp2_nv> headers;
  headers.reserve(response.headers.size() + 2);
  std::string code = std::to_string(status);
  auto add = [&headers](std::string_view name, std::string_view value) {
    headers.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                       reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                       NGHTTP2_NV_FLAG_NONE});
  };
  add(":status", code);
  for (const auto& header : response.headers) {
    if (is_connection_header(header.name)) continue;
    if (!is_writable_header(header)) {
      LOG_WARN(kLogTarget, "response header {:?} dropped: not writable", header.name);
      continue;
    }
    names.push_back(to_lower(header.name));
    add(names.back(), header.value);
  }
  std::string length = std::to_string(response.body.size());
  if (response.stream == nullptr && !bodiless_status) add("content-length", length);

  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  const nghttp2_data_provider* body = nullptr;
  if (streamed) {
    provider.read_callback = &read_streamed_body;
    body = &provider;
  } else if (!head_only && !bodiless_status && !response.body.empty()) {
    provider.read_callback = &read_whole_body;
    body = &provider;
  }
  int rv = nghttp2_submit_response(session_, stream.id, headers.data(), headers.size(), body);
  if (rv != 0) {
    LOG_DEBUG(kLogTarget, "HTTP/2 response not submitted: {}", nghttp2_strerror(rv));
    return false;
  }
  return true;
}

awaitable<void> Http2Connection::serve_stream(std::shared_ptr<Http2Stream> stream) {
  auto self = shared_from_this();  // the session outlives every stream coroutine
  Request& request = stream->request;
  if (request.body.capacity() - request.body.size() < kBodyPadding) {
    request.body.reserve(request.body.size() + kBodyPadding);
  }
  auto response = co_await cancellable(stream, call_handler(*shared_, request));
  if (!response || stream->closed || done_) {
    LOG_DEBUG(kLogTarget, "client went away during {} {}", request.method, request.target);
    co_return;
  }
  stream->response = std::move(*response);
  const bool head_only = request.method == "HEAD";
  bool submitted = submit_response(*stream, head_only);
  want_write();
  auto& body_stream = stream->response.stream;
  if (!submitted || !body_stream || head_only) {
    body_stream.reset();
    co_return;
  }
  for (;;) {
    // Pull the next chunk only after the previous one went to nghttp2: a slow reader pauses the producer.
    while (!stream->chunk.empty() && !stream->closed && !done_) {
      stream->wake.expires_at(asio::steady_timer::time_point::max());
      co_await stream->wake.async_wait(use_tuple);
    }
    if (stream->closed || done_) break;
    std::optional<StreamItem> item;
    try {
      item = co_await cancellable(stream, body_stream->next());
    } catch (const std::exception& e) {
      item = StreamItem::failure(ClientError{e.what(), {}, e.what()});
    }
    if (!item || stream->closed || done_) break;
    if (item->kind == StreamItem::Kind::chunk) {
      stream->chunk = std::move(item->data);
      stream->chunk_offset = 0;
      nghttp2_session_resume_data(session_, stream->id);
      want_write();
      continue;
    }
    if (item->kind == StreamItem::Kind::end) {
      stream->body_ended = true;
      nghttp2_session_resume_data(session_, stream->id);
    } else {
      // The client must see the body as broken, not as complete.
      LOG_DEBUG(kLogTarget, "streamed response broken: {}", item->error.message);
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
    }
    want_write();
    break;
  }
  body_stream.reset();
}

// Starts `work` as a coroutine of its own whose cancellation slot fires when the stream is
// reset or the connection ends; nullopt in that case. Not a coroutine itself, so that the
// awaitable is handed over before anything suspends.
template <class T>
awaitable<std::optional<T>> Http2Connection::cancellable(std::shared_ptr<Http2Stream> stream, awaitable<T> work) {
  auto result = std::make_shared<std::optional<T>>();
  auto error = std::make_shared<std::exception_ptr>();
  stream->work_done = false;
  asio::co_spawn(socket_.get_executor(), std::move(work),
                 asio::bind_cancellation_slot(stream->cancel.slot(),
                                              [stream, result, error](std::exception_ptr e, T value) {
                                                *error = e;
                                                if (!e) result->emplace(std::move(value));
                                                stream->work_done = true;
                                                stream->wake.cancel();
                                              }));
  return wait_for_work(std::move(stream), std::move(result), std::move(error));
}

template <class T>
awaitable<std::optional<T>> Http2Connection::wait_for_work(std::shared_ptr<Http2Stream> stream,
                                                           std::shared_ptr<std::optional<T>> result,
                                                           std::shared_ptr<std::exception_ptr> error) {
  while (!stream->work_done) {
    stream->wake.expires_at(asio::steady_timer::time_point::max());
    co_await stream->wake.async_wait(use_tuple);
  }
  if (stream->closed) co_return std::nullopt;
  if (*error) std::rethrow_exception(*error);
  co_return std::move(*result);
}

}  // namespace

awaitable<void> serve_http2(std::shared_ptr<const ServerShared> shared, tcp::socket socket, std::string received) {
  auto connection = std::make_shared<Http2Connection>(std::move(shared), std::move(socket));
  co_await connection->run(std::move(received));
}

}  // namespace quillmar::net::detail
