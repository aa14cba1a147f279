#pragma once
// A loopback listener that never accepts, with its backlog filled: the kernel drops the
// handshakes of further connection attempts, so they stay pending until their caller gives up.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace quillmar::testing {

class StalledListener {
 public:
  explicit StalledListener(boost::asio::io_context& io)
      : acceptor_(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    if (::listen(acceptor_.native_handle(), 0) != 0) throw std::runtime_error("listen failed");
    endpoint_ = acceptor_.local_endpoint();
    // Non-blocking attempts: a blocking connect would itself wait for the dropped handshakes.
    for (int i = 0; i < 4; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) throw std::runtime_error("socket failed");
      fillers_.push_back(fd);
      ::connect(fd, endpoint_.data(), static_cast<socklen_t>(endpoint_.size()));
    }
  }
  ~StalledListener() {
    for (int fd : fillers_) ::close(fd);
  }
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;

  const boost::asio::ip::tcp::endpoint& endpoint() const { return endpoint_; }

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint endpoint_;
  std::vector<int> fillers_;
};

}  // namespace quillmar::testing
