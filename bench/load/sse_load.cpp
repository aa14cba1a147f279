// Streaming load tool: the mock upstream and the client of bench/load/stream.sh, in C++ so that at
// ten thousand slow streams the tools are not what runs late. Drop-ins for the asyncio scripts
// next to this file (same arguments, same bytes on the wire, same JSON), one thread each:
//
//   sse_load pacer PORT [CHUNKS=64] [INTERVAL_MS=20]          as sse_pacer.py
//   sse_load probe URL [--streams N] [--concurrency C] [--ramp R] [--warmup W] [--timeout T]
//                                                             as sse_probe.py
//
// Times are seconds on CLOCK_MONOTONIC, the clock of Python's time.monotonic(), so the two
// languages can be mixed on one machine.
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
// With this token co_await returns the error code as the first tuple element; plain use_awaitable
// throws it. It serves where an error is an expected outcome, such as a cancelled timer or a
// refused connection.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

double mono() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// CLOCK_MONOTONIC for Asio's timers, so that due times computed from mono() are met exactly.
struct MonoClock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<MonoClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return time_point(duration(std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec));
  }
};
using Timer = asio::basic_waitable_timer<MonoClock>;
// Rounds to the nearest nanosecond: 1.5 becomes 1500000000 ns on MonoClock.
MonoClock::time_point at(double seconds) {
  return MonoClock::time_point(std::chrono::nanoseconds(std::llround(seconds * 1e9)));
}

// Formats twice: the first pass measures, the second writes. The size passed is one more than the
// string's because snprintf also writes the terminating NUL, which lands on the one std::string
// already keeps. Strings must be passed as char pointers, not as std::string.
std::string printf_string(const char* format, auto... args) {
  std::string s(std::snprintf(nullptr, 0, format, args...), '\0');
  std::snprintf(s.data(), s.size() + 1, format, args...);
  return s;
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
std::string_view strip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// An integer as Python's int(bytes, base) reads it (no digit-group underscores); nullopt where
// Python raises ValueError.
std::optional<long long> parse_int(std::string_view s, int base) {
  s = strip(s);
  bool negative = !s.empty() && s.front() == '-';
  // from_chars accepts no leading '+', so the sign is taken off here and applied at the end.
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  // The prefix goes only if something follows it: "0x1A" is read as 26, while a bare "0x" keeps
  // its 'x' and is rejected below.
  if (base == 16 && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The whole text must be consumed, so "12a" gives nullopt, and so does a number too large for
  // long long.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

// Each stream takes a descriptor, and a process may raise its soft limit up to the hard one
// without privileges. A failure is ignored and leaves the old limit in force.
void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// ---------------------------------------------------------------------------------------------
// pacer: a mock upstream that streams a chat completion on a fixed schedule.

namespace pacer {

constexpr std::string_view kHead =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
    "transfer-encoding: chunked\r\n\r\n";
constexpr std::size_t kHeadLimit = 1 << 20;  // as the asyncio reader's limit

// Frames `data` as one HTTP chunk: length in hex, CRLF, data, CRLF. The 14 bytes of "data:
// [DONE]\n\n" get the length line "e". Empty data must not be passed, since a zero length ends the
// body.
std::string chunk(std::string_view data) {
  return printf_string("%zx\r\n", data.size()) + std::string(data) + "\r\n";
}

std::string content_event(int i, double sched) {
  // The timing fields ride inside the content text, which every relay passes through untouched.
  double sent = mono();
  // The order " i= sched= sent=" is what probe::match_event looks for, so the two must change
  // together. `sched` is the time the event was due, `sent` the clock just before it is formatted.
  return chunk(printf_string(
      "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1718000000,"
      "\"model\":\"gpt-4o-mini\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\" tok i=%d "
      "sched=%.6f sent=%.6f\"},\"finish_reason\":null}]}\n\n",
      i, sched, sent));
}

// The end of each response: a usage event (64 chunks give a total of 76 tokens), the [DONE] event
// and the zero-length chunk. That last chunk closes the body, so another request can follow on the
// same connection.
std::string usage_and_done(int chunks) {
  return chunk(printf_string(
             "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1718000000,"
             "\"model\":\"gpt-4o-mini\",\"choices\":[],\"usage\":{\"prompt_tokens\":12,"
             "\"completion_tokens\":%d,\"total_tokens\":%d}}\n\n",
             chunks, 12 + chunks)) +
         chunk("data: [DONE]\n\n") + "0\r\n\r\n";
}

// The request body's declared length; the last content-length wins. Throws where Python's
// int() would, which closes the connection.
std::size_t content_length(std::string_view head) {
  long long length = 0;
  // Skips the request line. The caller's view includes the closing blank line, so a CRLF is sure
  // to be found.
  head.remove_prefix(head.find("\r\n") + 2);
  while (!head.empty()) {
    // A missing CRLF or colon gives npos, which the min() calls here and below turn into the end
    // of the text. The blank line yields an empty name and is passed over.
    std::size_t eol = std::min(head.find("\r\n"), head.size());
    std::string_view line = head.substr(0, eol);
    head.remove_prefix(std::min(eol + 2, head.size()));
    std::size_t colon = std::min(line.find(':'), line.size());
    std::string name(strip(line.substr(0, colon)));
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (name != "content-length") continue;
    // A "content-length" line without a colon leaves an empty value, which parse_int refuses like
    // any other bad number.
    auto v = parse_int(line.substr(std::min(colon + 1, line.size())), 10);
    if (!v || *v < 0) throw std::runtime_error("bad content-length");
    length = *v;
  }
  return std::size_t(length);
}

// Grows `in` by 4096 bytes, reads into the new part and cuts off what was not filled. The pending
// read points into the string, so nothing else may change it meanwhile. End of stream and errors
// are thrown, which ends serve().
awaitable<void> read_more(tcp::socket& s, std::string& in) {
  std::size_t old = in.size();
  in.resize(old + 4096);
  std::size_t n = co_await s.async_read_some(asio::buffer(in.data() + old, 4096), asio::use_awaitable);
  in.resize(old + n);
}

// Runs one connection from start to end and owns its socket. `tail` is a reference to a string in
// main(), which keeps it through ctx.run().
awaitable<void> serve(tcp::socket s, int chunks, double interval, const std::string& tail) {
  try {
    // Without this, Nagle's algorithm could hold a small event back until earlier data is
    // acknowledged, and the schedule would blur.
    s.set_option(tcp::no_delay(true));
    Timer timer(s.get_executor());
    std::string in;
    for (;;) {  // one request after another on the connection
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        // Applies while the end of the head is still being looked for; the connection is then
        // dropped without an answer.
        if (in.size() > kHeadLimit) co_return;
        co_await read_more(s, in);
      }
      // With the blank line found at 150 and a content-length of 200, the request is 150 + 4 + 200
      // = 354 bytes long.
      std::size_t request = end + 4 + content_length(std::string_view(in).substr(0, end + 4));
      while (in.size() < request) co_await read_more(s, in);
      // Removes just this request; bytes of a following one that came in the same read stay for
      // the next round.
      in.erase(0, request);

      // Taken before the head is written, so event 0 is due at once and time spent on the head
      // counts against the schedule.
      double t0 = mono();
      co_await asio::async_write(s, asio::buffer(kHead), asio::use_awaitable);
      for (int i = 0; i < chunks; ++i) {
        double due = t0 + i * interval;  // absolute due times: a late wake-up does not shift the rest
        // An event already overdue is sent without waiting, so a delayed stream catches up by
        // sending back to back.
        if (due > mono()) {
          timer.expires_at(at(due));
          co_await timer.async_wait(asio::use_awaitable);
        }
        // Carries the due time rather than the wake-up time, so the client's `late` figure
        // includes the pacer's own delay.
        std::string event = content_event(i, due);
        co_await asio::async_write(s, asio::buffer(event), asio::use_awaitable);
      }
      co_await asio::async_write(s, asio::buffer(tail), asio::use_awaitable);
    }
  } catch (const std::exception&) {
    // the peer closed its connection, between requests or in the middle of one
  }
}

// Starts one serve() coroutine per accepted connection and has no exit of its own.
awaitable<void> accept_loop(tcp::acceptor& acceptor, int chunks, double interval, const std::string& tail) {
  Timer pause(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (!ec) {
      asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), chunks, interval, tail),
                     asio::detached);
    } else if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
               ec == asio::error::no_memory || ec.value() == ENFILE) {
      // The waiting connection stays queued when descriptors run out, so retrying at once would
      // fail again and spin. Other accept errors are retried immediately.
      std::cerr << "sse_load pacer: accept: " << ec.message() << "; pausing 1 s\n";
      pause.expires_after(std::chrono::seconds(1));  // as asyncio does when out of descriptors
      co_await pause.async_wait(use_tuple);
    }
  }
}

// Here argv[0] is PORT, because the outer main() has already dropped the program name and the
// mode.
int main(int argc, char** argv) {
  if (argc < 1 || argc > 3) {
    std::cerr << "usage: sse_load pacer PORT [CHUNKS=64] [INTERVAL_MS=20]\n";
    return 2;
  }
  auto port = parse_int(argv[0], 10);
  auto chunks = argc > 1 ? parse_int(argv[1], 10) : 64;
  char* end = nullptr;
  double interval_ms = argc > 2 ? std::strtod(argv[2], &end) : 20.0;
  // `end` stays null when no interval was given. Otherwise it must have moved past the start, or
  // there was no number, and must stand at the terminator, or text follows the number.
  if (!port || *port <= 0 || *port > 65535 || !chunks || *chunks < 0 || (end && (*end || end == argv[2]))) {
    std::cerr << "sse_load pacer: bad PORT, CHUNKS or INTERVAL_MS\n";
    return 2;
  }
  // One thread runs everything, so coroutines share data without locks, and a blocking call in one
  // would delay all streams.
  asio::io_context ctx(1);
  tcp::acceptor acceptor(ctx);
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(*port));
  acceptor.open(endpoint.protocol());
  // Lets the pacer be restarted while connections of the previous run are still in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  // A long backlog so that a burst of new connections can queue until accept_loop gets to them;
  // the kernel may cap it lower.
  acceptor.listen(4096);
  std::string tail = usage_and_done(int(*chunks));
  asio::co_spawn(ctx, accept_loop(acceptor, int(*chunks), interval_ms / 1000.0, tail), asio::detached);
  ctx.run();
  return 0;
}

}  // namespace pacer

// ---------------------------------------------------------------------------------------------
// probe: the streaming client. Failures are reported under the names and texts Python gives
// them ("ConnectionResetError: [Errno 104] ...", "TimeoutError: "), so the error counts read the
// same whichever client ran.

namespace probe {

constexpr std::string_view kBody =
    "{\"model\":\"gpt-4o-mini\",\"stream\":true,\"stream_options\":{\"include_usage\":true},"
    "\"messages\":[{\"role\":\"system\",\"content\":\"You are a careful senior engineer.\"},"
    "{\"role\":\"user\",\"content\":\"Summarise the trade-offs of a write-ahead log.\"}]}";
constexpr std::size_t kLimit = 1 << 20;  // as the asyncio reader's limit

// The message holds the complete "Kind: text" line, because run() counts failures by what().
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Python's repr() of a bytes object.
std::string bytes_repr(std::string_view b) {
  // Python switches to double quotes only if the bytes contain a single quote and no double quote:
  // it's becomes b"it's". With both present, single quotes are used and the inner ones escaped.
  char quote = b.find('\'') != b.npos && b.find('"') == b.npos ? '"' : '\'';
  std::string r = "b";
  r += quote;
  for (unsigned char c : b) {
    if (c == quote || c == '\\')
      r += {'\\', char(c)};
    else if (c == '\t')
      r += "\\t";
    else if (c == '\n')
      r += "\\n";
    else if (c == '\r')
      r += "\\r";
    else if (c < 0x20 || c >= 0x7f)
      r += printf_string("\\x%02x", c);
    else
      r += char(c);
  }
  return r + quote;
}

// An OS error as Python names it: the subclass OSError picks by errno.
std::string os_error(const error_code& ec, std::string_view text = {}) {
  // Asio's own conditions, such as end of file, have their own category and no errno to print.
  if (ec.category() != boost::system::system_category()) return "OSError: " + ec.message();
  int e = ec.value();
  const char* kind = e == ECONNREFUSED              ? "ConnectionRefusedError"
                     : e == ECONNRESET              ? "ConnectionResetError"
                     : e == ECONNABORTED            ? "ConnectionAbortedError"
                     : e == EPIPE || e == ESHUTDOWN ? "BrokenPipeError"
                     : e == ETIMEDOUT               ? "TimeoutError"
                                                    : "OSError";
  // `text` replaces the system's wording when given. The temporary string behind c_str() lives
  // until the whole call has returned.
  return printf_string("%s: [Errno %d] %s", kind, e,
                       text.empty() ? std::strerror(e) : std::string(text).c_str());
}

std::string incomplete(std::size_t got, std::string expected) {
  return printf_string("IncompleteReadError: %zu bytes read on a total of %s expected bytes", got,
                       expected.c_str());
}

// One stream's connection: socket, read buffer, and the deadline on the piece being read.
struct Conn : std::enable_shared_from_this<Conn> {
  tcp::socket sock;
  Timer timer;
  std::string buf;
  std::size_t pos = 0;  // buf[pos..] is read from the socket but not yet consumed
  unsigned generation = 0;
  double due = 0;    // reads fail with TimeoutError once the clock passes this
  double armed = 0;  // when the watchdog timer goes off; 0 while it is not set
  bool timed_out = false;

  explicit Conn(const asio::any_io_executor& ex) : sock(ex), timer(ex) {}
  // The view points into `buf`, so it is invalid after the next fill(), which may move or shift
  // the data.
  std::string_view unread() const { return std::string_view(buf).substr(pos); }

  // As asyncio.wait_for on each piece. Moving the deadline later only notes it: the watchdog,
  // when it goes off early, sets itself again, so a piece costs no timer operation.
  void deadline(double when) {
    // With the timer set for 10, a new deadline of 12 changes `due` alone, and the watchdog
    // re-arms itself when it wakes at 10. A new deadline of 8 would be noticed too late, so that
    // one re-arms the timer at once.
    due = when;
    timed_out = false;
    if (armed == 0 || armed > when) arm(when);
  }
  void arm(double when) {
    armed = when;
    // Changing the expiry cancels a wait already pending, whose handler then receives an error and
    // returns.
    timer.expires_at(at(when));
    unsigned g = ++generation;  // a wait that expired just as it was replaced must do nothing
    // The handler can run after the stream has ended, so it holds a reference of its own. A Conn
    // therefore has to be created through a shared_ptr.
    timer.async_wait([self = shared_from_this(), g](error_code ec) {
      if (ec || g != self->generation) return;
      self->armed = 0;
      if (mono() < self->due) {
        self->arm(self->due);
      } else {
        // Set before the cancel so that fill(), woken by an aborted read, can tell a timeout from
        // other errors.
        self->timed_out = true;
        self->sock.cancel();
      }
    });
  }
  void disarm() {
    // Makes a handler that is already queued, and so beyond cancel(), return without touching the
    // socket.
    ++generation;
    armed = 0;
    timer.cancel();
  }

  // Appends what the socket has, up to `want` bytes; 0 at the end of the stream.
  awaitable<std::size_t> fill(std::size_t want = 4096) {
    // Consumed bytes are dropped once they make up at least half of the buffer, so a shift moves
    // no more than it frees: with pos 6000 of 10000, 4000 bytes move.
    if (pos > 0 && pos * 2 >= buf.size()) {
      buf.erase(0, pos);
      pos = 0;
    }
    std::size_t old = buf.size();
    buf.resize(old + want);
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf.data() + old, want), use_tuple);
    // Runs before any throw, so the buffer holds received bytes only, even after a failed read.
    buf.resize(old + n);
    // Must come before the check of `ec`, which after a timeout merely says that the operation was
    // aborted.
    if (timed_out) throw Failure("TimeoutError: ");
    // End of stream is left to the caller: read_until and read_exactly treat it as a failure,
    // while a body without chunks ends this way normally.
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw Failure(os_error(ec));
    co_return n;
  }

  awaitable<std::string> read_until(std::string_view delimiter) {
    for (;;) {
      // Each round searches again from `pos`, so a delimiter split over two reads is found. The
      // returned text includes it, and bytes behind it stay unread.
      if (std::size_t end = buf.find(delimiter, pos); end != buf.npos) {
        std::string line = buf.substr(pos, end + delimiter.size() - pos);
        pos = end + delimiter.size();
        co_return line;
      }
      if (buf.size() - pos > kLimit)
        throw Failure("LimitOverrunError: Separator is not found, and chunk exceed the limit");
      if (co_await fill() == 0) throw Failure(incomplete(buf.size() - pos, "undefined"));
    }
  }

  awaitable<std::string> read_exactly(std::size_t n) {
    // Asks for all that is missing but at least 4096 bytes: with n = 10000 and 1000 bytes at hand
    // it reads up to 9000. Anything beyond n stays buffered for the next piece.
    while (buf.size() - pos < n)
      if (co_await fill(std::max<std::size_t>(4096, n - (buf.size() - pos))) == 0)
        throw Failure(incomplete(buf.size() - pos, std::to_string(n)));
    std::string data = buf.substr(pos, n);
    pos += n;
    co_return data;
  }
};

// `timeout` is in seconds and applies to each piece, not to the whole stream. A `ramp` of 0 starts
// streams as fast as `concurrency` permits.
struct Options {
  std::string url;
  long streams = 30, concurrency = 1, warmup = 1;
  double ramp = 0, timeout = 30;
};

// Times are in seconds. A recorded stream adds one ttft, a gap for each event after the first, and
// a late and a transit value for each event. Warm-up streams leave the samples and `ok` alone but
// do count in `open` and `peak_open`.
struct Stats {
  std::vector<double> ttft, gap, late, transit;
  long ok = 0, failed = 0, open = 0, peak_open = 0;
  std::vector<std::pair<std::string, long>> errors;  // in order of first appearance
};

struct Target {
  std::string host, path;
  unsigned short port = 80;
  // Left empty by parse_url(); main() fills it from the resolver before any stream starts.
  std::vector<tcp::endpoint> endpoints;
};

// The timing fields of a content event: the first match of " i=(\d+) sched=([0-9.]+) sent=([0-9.]+)".
std::optional<std::pair<std::string_view, std::string_view>> match_event(std::string_view e) {
  // Returns the index just past the digits, and dots if allowed, that begin at `p`; an unchanged
  // index means there were none.
  auto run = [&](std::size_t p, bool dots) {
    while (p < e.size() && (std::isdigit(static_cast<unsigned char>(e[p])) || (dots && e[p] == '.'))) ++p;
    return p;
  };
  // A candidate that fails is no error: the search resumes one character on, so " i=" may also
  // occur in ordinary text.
  for (std::size_t at = e.find(" i="); at != e.npos; at = e.find(" i=", at + 1)) {
    std::size_t p = at + 3, q = run(p, false);
    if (q == p || e.substr(q, 7) != " sched=") continue;
    p = q + 7, q = run(p, true);
    std::string_view sched = e.substr(p, q - p);
    if (q == p || e.substr(q, 6) != " sent=") continue;
    p = q + 6, q = run(p, true);
    if (q == p) continue;
    // For " tok i=3 sched=12.500000 sent=12.500100" this returns "12.500000" and "12.500100". Both
    // are views into `e` and must be used before that text changes.
    return std::pair{sched, e.substr(p, q - p)};
  }
  return std::nullopt;
}

double to_float(std::string_view s) {  // as float(bytes)
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // match_event lets any run of digits and dots through, so "1.2.3" arrives here and is refused
  // for its leftover ".3".
  if (ec != std::errc() || end != s.data() + s.size())
    throw Failure("ValueError: could not convert string to float: " + bytes_repr(s));
  return v;
}

// Tries the resolved addresses in order and returns at the first that accepts. If none does, the
// failure of the last one is thrown.
awaitable<void> connect(Conn& c, const Target& target) {
  std::string failure = "OSError: no address";
  for (const auto& endpoint : target.endpoints) {
    error_code ec;
    c.sock.open(endpoint.protocol(), ec);
    if (ec) throw Failure(os_error(ec));
    std::tie(ec) = co_await c.sock.async_connect(endpoint, use_tuple);
    if (!ec) {
      c.sock.set_option(tcp::no_delay(true));
      co_return;
    }
    std::string address = endpoint.address().to_string();
    failure = os_error(ec, printf_string(endpoint.address().is_v4() ? "Connect call failed ('%s', %d)"
                                                                    : "Connect call failed ('%s', %d, 0, 0)",
                                         address.c_str(), int(endpoint.port())));
    // The socket must be closed before the next round, because open() fails on one that is already
    // open.
    c.sock.close(ec);
  }
  throw Failure(failure);
}

awaitable<void> one_stream(const Target& target, const Options& opt, Stats& stats, bool record) {
  // Shared ownership is for the watchdog handler, which may still hold the connection when this
  // coroutine is done.
  auto c = std::make_shared<Conn>(co_await asio::this_coro::executor);
  co_await connect(*c, target);
  struct Finally {  // runs however the stream ends
    Conn& c;
    Stats& stats;
    bool counted = false;
    ~Finally() {
      // Streams that failed before a 200 response were not added to `open`, so they must not be
      // subtracted.
      if (counted) --stats.open;
      c.disarm();
      error_code ignored;
      c.sock.close(ignored);
    }
  } finally{*c, stats};

  std::string request = printf_string(
                            "POST %s HTTP/1.1\r\nhost: %s:%d\r\ncontent-type: application/json\r\n"
                            "accept: text/event-stream\r\ncontent-length: %zu\r\n\r\n",
                            target.path.c_str(), target.host.c_str(), int(target.port), kBody.size()) +
                        std::string(kBody);
  // Taken after the connection is up, so the time to the first token leaves out connecting.
  double started = mono();
  if (auto [ec, n] = co_await asio::async_write(c->sock, asio::buffer(request), use_tuple); ec)
    throw Failure(os_error(ec));

  double piece_deadline = mono() + opt.timeout;
  c->deadline(piece_deadline);
  std::string head = co_await c->read_until("\r\n\r\n");
  std::size_t space = head.find(' ');
  if (space == head.npos) throw Failure("IndexError: list index out of range");
  // The word between the first two spaces: "HTTP/1.1 200 OK" gives "200".
  std::string status = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
  if (status != "200") {
    // Waits at most 5 more seconds for the error text, and not past the deadline the head already
    // had.
    c->deadline(std::min(piece_deadline, mono() + 5));
    if (c->unread().empty()) co_await c->fill(300);
    // Head and up to 300 bytes of body are joined and the last 300 bytes kept, so a long head
    // gives way to the server's error text.
    std::string text = head + std::string(c->unread().substr(0, 300));
    throw Failure(
        "RuntimeError: status " + status + ": " +
        bytes_repr(std::string_view(text).substr(text.size() - std::min<std::size_t>(300, text.size()))));
  }
  std::string lower = head;
  for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  bool chunked = lower.find("chunked") != lower.npos;
  ++stats.open;
  finally.counted = true;
  stats.peak_open = std::max(stats.peak_open, stats.open);

  // Holds the event text not yet complete, since an event may be spread over several pieces.
  std::string events;
  std::optional<double> ttft;
  double previous = 0;
  bool done = false;
  std::vector<double> gaps, late, transit;
  auto take = [&](std::string_view piece) {
    // One arrival time serves the whole piece, so events that arrive together show a gap of 0.
    double now = mono();
    events += piece;
    std::size_t from = 0;
    // Handles each event closed by a blank line: from "a\n\nb" it takes "a" and keeps "b" for the
    // next piece.
    for (std::size_t end; (end = events.find("\n\n", from)) != events.npos; from = end + 2) {
      std::string_view event = std::string_view(events).substr(from, end - from);
      if (event.starts_with("data: [DONE]")) {
        done = true;
      } else if (auto m = match_event(event)) {
        if (!ttft)
          ttft = now - started;
        else
          gaps.push_back(now - previous);
        previous = now;
        // With sched=100.000000, sent=100.000200 and arrival at 100.001, the event is 1 ms late,
        // 0.8 ms of it in transit.
        late.push_back(now - to_float(m->first));
        transit.push_back(now - to_float(m->second));
      }
    }
    // Comes last because `event` and the matched fields are views into this string.
    events.erase(0, from);
  };
  for (;;) {  // one piece of the body after another, each within the timeout
    c->deadline(mono() + opt.timeout);
    if (chunked) {
      std::string line = co_await c->read_until("\r\n");
      // Drops a chunk extension: "1a;x=1" leaves "1a", or 26 bytes. Without one the line's CRLF is
      // still attached, and parse_int strips it.
      std::string_view digits(line.data(), std::min(line.find(';'), line.size()));
      auto size = parse_int(digits, 16);
      if (!size) throw Failure("ValueError: invalid literal for int() with base 16: " + bytes_repr(digits));
      if (*size < 0) throw Failure("ValueError: negative chunk size " + bytes_repr(digits));
      if (*size == 0) {
        co_await c->read_until("\r\n");
        break;
      }
      // The two extra bytes are the CRLF after the chunk data; the next line cuts them off again.
      std::string data = co_await c->read_exactly(std::size_t(*size) + 2);
      take(std::string_view(data).substr(0, data.size() - 2));
    } else {
      // Body bytes may have come in with the head, so the socket is read only when nothing is left
      // over.
      if (c->unread().empty() && co_await c->fill(65536) == 0) break;
      take(c->unread().substr(0, 65536));
      c->pos += std::min<std::size_t>(65536, c->unread().size());
    }
  }
  // A stream counts as good only with both [DONE] and at least one timed event.
  if (!done || !ttft) throw Failure("RuntimeError: stream ended without [DONE]");
  // Samples are kept locally up to this point, so a stream that fails halfway adds none of them to
  // the totals.
  if (record) {
    stats.ttft.push_back(*ttft);
    stats.gap.insert(stats.gap.end(), gaps.begin(), gaps.end());
    stats.late.insert(stats.late.end(), late.begin(), late.end());
    stats.transit.insert(stats.transit.end(), transit.begin(), transit.end());
    ++stats.ok;
  }
}

// A float as Python prints round(v, places): correctly rounded, shortest form, at least one decimal.
std::string rounded(double v, int places) {
  // Trailing zeros go, but one decimal stays: 1.500 becomes "1.5" and 2.000 becomes "2.0".
  // `places` must be at least 1, or zeros of the whole number would be cut.
  std::string s = printf_string("%.*f", places, v);
  while (s.back() == '0' && s[s.size() - 2] != '.') s.pop_back();
  return s;
}

// Takes the samples by value, so sorting leaves the caller's order alone, and reports
// milliseconds.
std::string summary(std::vector<double> v) {
  if (v.empty()) return "null";
  std::sort(v.begin(), v.end());
  // The index is q times the count, rounded down and held within the list: of 10 samples, p50 is
  // the sixth smallest.
  auto pick = [&](double q) { return v[std::min(v.size() - 1, std::size_t(q * double(v.size())))] * 1000; };
  return "{\"p50\": " + rounded(pick(0.50), 3) + ", \"p99\": " + rounded(pick(0.99), 3) +
         ", \"max\": " + rounded(v.back() * 1000, 3) + ", \"n\": " + std::to_string(v.size()) + "}";
}

std::string json_string(std::string_view s) {
  std::string r = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\')
      r += {'\\', char(c)};
    else if (c == '\n')
      r += "\\n";
    else if (c == '\r')
      r += "\\r";
    else if (c == '\t')
      r += "\\t";
    else if (c == '\b')
      r += "\\b";
    else if (c == '\f')
      r += "\\f";
    else if (c < 0x20 || c >= 0x80)
      r += printf_string("\\u%04x", c);
    else
      r += char(c);
  }
  return r + "\"";
}

awaitable<int> run(const Target& target, const Options& opt) {
  auto ex = co_await asio::this_coro::executor;
  Stats stats;
  // Warm-up streams run one after another, and the first failure ends the run before anything is
  // measured.
  for (long i = 0; i < opt.warmup; ++i) {
    try {
      co_await one_stream(target, opt, stats, false);
    } catch (const std::exception& e) {
      std::cerr << "sse_load probe: warm-up stream failed: " << e.what() << "\n";
      co_return 1;
    }
  }

  // At most `concurrency` streams at once, a new one started at `ramp` per second against
  // absolute start times; `wake` is cancelled whenever a stream ends.
  Timer wake(ex), ramp(ex);
  long running = 0;
  // The coroutines refer to this lambda and to the locals around it, so run() must not return
  // until all of them have finished.
  auto stream = [&]() -> awaitable<void> {
    try {
      co_await one_stream(target, opt, stats, true);
    } catch (const std::exception& e) {  // every failure is counted and its kind reported
      ++stats.failed;
      // Cut to 160 characters, so long messages that differ only further on are counted as one
      // kind.
      std::string key = std::string(e.what()).substr(0, 160);
      auto it =
          std::find_if(stats.errors.begin(), stats.errors.end(), [&](auto& kv) { return kv.first == key; });
      if (it == stats.errors.end())
        stats.errors.emplace_back(key, 1);
      else
        ++it->second;
    }
    // Lowered before the cancel, so that wait_below sees the new count when it wakes.
    --running;
    wake.cancel();
  };
  auto wait_below = [&](long n) -> awaitable<void> {
    while (running >= n) {
      // A wait with no end of its own: only cancel() finishes it. With a single thread, no stream
      // can end between the check of `running` and the start of this wait.
      wake.expires_at(MonoClock::time_point::max());
      co_await wake.async_wait(use_tuple);
    }
  };
  double t0 = mono();
  for (long k = 0; k < opt.streams; ++k) {
    co_await wait_below(opt.concurrency);
    // At 10 per second, stream 5 is due at t0 + 0.5. If waiting for a free place made it late, it
    // starts at once and the following ones catch up.
    if (opt.ramp > 0 && t0 + double(k) / opt.ramp > mono()) {
      ramp.expires_at(at(t0 + double(k) / opt.ramp));
      co_await ramp.async_wait(use_tuple);
    }
    // Counted here and not inside the stream, so the next wait_below already includes it even if
    // the coroutine has yet to start.
    ++running;
    asio::co_spawn(ex, stream(), asio::detached);
  }
  // Below 1 means that no stream is left running.
  co_await wait_below(1);

  // The stable sort keeps kinds with equal counts in order of first appearance; the five most
  // frequent are printed.
  std::stable_sort(stats.errors.begin(), stats.errors.end(),
                   [](auto& a, auto& b) { return a.second > b.second; });
  std::string errors;
  for (std::size_t i = 0; i < std::min<std::size_t>(5, stats.errors.size()); ++i)
    errors +=
        (i ? ", " : "") + json_string(stats.errors[i].first) + ": " + std::to_string(stats.errors[i].second);
  std::cout << "{\"streams\": " << opt.streams << ", \"ok\": " << stats.ok << ", \"failed\": " << stats.failed
            << ", \"peak_open\": " << stats.peak_open << ", \"seconds\": " << rounded(mono() - t0, 2)
            << ", \"ttft\": " << summary(stats.ttft) << ", \"gap\": " << summary(stats.gap)
            << ", \"late\": " << summary(stats.late) << ", \"transit\": " << summary(stats.transit)
            << ", \"errors\": {" << errors << "}}" << std::endl;
  // Failed streams show up in the JSON, not in the exit status.
  co_return 0;
}

// scheme://host[:port]/path, as urlsplit reads it; the query is dropped, as sse_probe.py does.
std::optional<Target> parse_url(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == url.npos) return std::nullopt;
  url.remove_prefix(scheme + 3);
  std::size_t slash = std::min(url.find_first_of("/?#"), url.size());
  std::string_view netloc = url.substr(0, slash), rest = url.substr(slash);
  // Drops user information in front of the host, up to the last '@'.
  if (std::size_t user = netloc.rfind('@'); user != netloc.npos) netloc.remove_prefix(user + 1);
  Target t;
  std::size_t colon = netloc.rfind(':');
  // A colon with a ']' after it belongs to an IPv6 address: "[::1]" has no port, "[::1]:8080" has
  // port 8080.
  if (colon != netloc.npos && netloc.find(']', colon) == netloc.npos) {
    auto port = parse_int(netloc.substr(colon + 1), 10);
    if (!port || *port < 0 || *port > 65535) return std::nullopt;
    t.port = static_cast<unsigned short>(*port);
    netloc = netloc.substr(0, colon);
  }
  if (netloc.size() >= 2 && netloc.front() == '[' && netloc.back() == ']')
    netloc = netloc.substr(1, netloc.size() - 2);
  t.host = std::string(netloc);
  for (char& ch : t.host) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  t.path = std::string(rest.substr(0, std::min(rest.find_first_of("?#"), rest.size())));
  if (t.path.empty()) t.path = "/";
  return t;
}

int main(int argc, char** argv) {
  const char* usage =
      "usage: sse_load probe URL [--streams N] [--concurrency C] [--ramp R] [--warmup W] [--timeout T]\n";
  Options opt;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with("--")) {
      if (!opt.url.empty()) return std::cerr << usage, 2;
      opt.url = arg;
      continue;
    }
    // Both "--streams=5" and "--streams 5" are accepted; the second form takes the next argument
    // as its value.
    std::string name(arg.substr(0, arg.find('='))), value;
    if (arg.find('=') != arg.npos)
      value = arg.substr(arg.find('=') + 1);
    else if (name == "--help")
      return std::cout << usage, 0;
    else if (i + 1 < argc)
      value = argv[++i];
    else
      return std::cerr << usage << "missing value for " << name << "\n", 2;
    // The value is read both as an integer and as a real number, and the option's name decides
    // which reading must have succeeded.
    auto integer = parse_int(value, 10);
    char* end = nullptr;
    double real = std::strtod(value.c_str(), &end);
    bool real_ok = !value.empty() && *end == '\0';
    if (name == "--streams" && integer)
      opt.streams = *integer;
    else if (name == "--concurrency" && integer)
      opt.concurrency = *integer;
    else if (name == "--warmup" && integer)
      opt.warmup = *integer;
    else if (name == "--ramp" && real_ok)
      opt.ramp = real;
    else if (name == "--timeout" && real_ok)
      opt.timeout = real;
    else
      return std::cerr << usage << "bad argument: " << arg << " " << value << "\n", 2;
  }
  // Also catches a missing URL, since an empty string has no "://".
  auto target = parse_url(opt.url);
  if (!target) return std::cerr << usage << "bad URL: " << opt.url << "\n", 2;
  asio::io_context ctx(1);
  // Resolved once, before the event loop runs, so name lookup is in none of the timings. A failed
  // lookup throws and is reported by the outer main().
  for (const auto& entry : tcp::resolver(ctx).resolve(target->host, std::to_string(target->port)))
    target->endpoints.push_back(entry.endpoint());
  int status = 1;
  asio::co_spawn(ctx, run(*target, opt), [&](std::exception_ptr e, int rc) {
    status = rc;
    // Rethrown here, the exception leaves ctx.run() and reaches the handler in the outer main().
    if (e) std::rethrow_exception(e);
  });
  ctx.run();
  return status;
}

}  // namespace probe

}  // namespace

int main(int argc, char** argv) {
  // Must precede both modes, which open their sockets afterwards.
  raise_open_file_limit();
  std::string_view mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "pacer") return pacer::main(argc - 2, argv + 2);
    if (mode == "probe") return probe::main(argc - 2, argv + 2);
  } catch (const std::exception& e) {
    std::cerr << "sse_load " << mode << ": " << e.what() << "\n";
    return 1;
  }
  std::cerr
      << "usage: sse_load pacer PORT [CHUNKS=64] [INTERVAL_MS=20]\n"
         "       sse_load probe URL [--streams N] [--concurrency C] [--ramp R] [--warmup W] [--timeout T]\n";
  return 2;
}
