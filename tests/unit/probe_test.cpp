#include "server/probe.hpp"

#include "base/url.hpp"

#include "log_capture.hpp"
#include "stalled_listener.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace quillmar::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::LogCapture;
using testing::LoggedLine;

TEST(ProbeTarget, UsesTheUrlsOwnHostAndPort) {
  struct Case {
    std::string_view url;
    std::string_view target;
  };
  const Case cases[] = {
      {"https://api.example.com/v1", "api.example.com:443"},
      {"http://api.example.com/v1", "api.example.com:80"},
      {"HTTP://api.example.com", "api.example.com:80"},
      {"https://api.example.com:8443/v1", "api.example.com:8443"},
      {"http://127.0.0.1:8081/v1/chat/completions", "127.0.0.1:8081"},
      {"https://user:secret@api.example.com/v1", "api.example.com:443"},
      {"http://user:p%40ss@host:9000?x=1", "host:9000"},
      {"https://[::1]/v1", "[::1]:443"},
      {"http://[::1]:8080/v1", "[::1]:8080"},
      {"http://u:p@[fe80::1]:81#frag", "[fe80::1]:81"},
      {"https://host:/v1", "host:443"},
      {"ftp://host/x", "host:443"},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_target(c.url), c.target) << c.url;
}

TEST(RedactUserinfo, HidesCredentialsAndNothingElse) {
  struct Case {
    std::string_view url;
    std::string_view redacted;
  };
  const Case cases[] = {
      {"https://u:p@h/x", "https://***@h/x"},
      {"https://token@h:8443/v1/chat/completions", "https://***@h:8443/v1/chat/completions"},
      {"http://u:p@ss@h/x", "http://***@h/x"},
      {"https://h/x?mail=a@b", "https://h/x?mail=a@b"},
      {"https://h/v1", "https://h/v1"},
      {"u:p@h:80/x", "***@h:80/x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::redact_userinfo(c.url), c.redacted) << c.url;
}

// Runs one probe to its end on a private event loop and returns what it logged.
std::vector<LoggedLine> probe_and_wait(const std::string& target,
                                       std::chrono::steady_clock::duration deadline = std::chrono::seconds(5)) {
  LogCapture::clear();
  asio::io_context io;
  probe_upstream(io.get_executor(), target, deadline);
  io.run();  // returns once the detached probe has finished
  return LogCapture::lines();
}

uint16_t unused_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();  // closed again on return: nobody listens there
}

TEST(ProbeUpstream, ReportsAListeningPortReachable) {
  ASSERT_TRUE(LogCapture::active());
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::string target = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  EXPECT_EQ(probe_and_wait(target),
            (std::vector<LoggedLine>{{"quillmar::server", log::Level::info, "TCP probe " + target + " \u2192 reachable"}}));
}

TEST(ProbeUpstream, ReportsARefusingPortUnreachableWithoutWaitingForTheDeadline) {
  ASSERT_TRUE(LogCapture::active());
  std::string target = "127.0.0.1:" + std::to_string(unused_port());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_and_wait(target),
            (std::vector<LoggedLine>{
                {"quillmar::server", log::Level::error, "TCP probe " + target + " \u2192 unreachable: Connection refused"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(ProbeUpstream, LooksUpANameAndConnectsToWhatListens) {
  ASSERT_TRUE(LogCapture::active());
  // Where "localhost" also resolves to ::1, that address refuses (only the IPv4 loopback
  // listens) and the probe must go on to the next one.
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::string target = "localhost:" + std::to_string(acceptor.local_endpoint().port());
  EXPECT_EQ(probe_and_wait(target),
            (std::vector<LoggedLine>{{"quillmar::server", log::Level::info, "TCP probe " + target + " \u2192 reachable"}}));
}

TEST(ProbeUpstream, ATargetWithTwoPortsFailsInResolution) {
  ASSERT_TRUE(LogCapture::active());
  auto lines = probe_and_wait("127.0.0.1:8080:443");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::error);
  EXPECT_TRUE(lines[0].message.starts_with("TCP probe 127.0.0.1:8080:443 \u2192 unreachable: ")) << lines[0].message;
}

TEST(ProbeUpstream, ASilentPortTimesOutAtTheDeadline) {
  ASSERT_TRUE(LogCapture::active());
  asio::io_context io;
  const testing::StalledListener stalled(io);
  const tcp::endpoint& endpoint = stalled.endpoint();
  std::string target = "127.0.0.1:" + std::to_string(endpoint.port());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_and_wait(target, std::chrono::milliseconds(300)),
            (std::vector<LoggedLine>{
                {"quillmar::server", log::Level::error, "TCP probe " + target + " \u2192 timed out (5s)"}}));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
  EXPECT_LT(elapsed, std::chrono::seconds(2));
}

}  // namespace
}  // namespace quillmar::server
