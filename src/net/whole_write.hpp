#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>

namespace quillmar::net::detail {

// Completion condition for asio::async_write: everything left in each write. Asio's default
// hands the socket at most 64 KiB per system call, so a large body would cost one call and one
// turn of the loop per 64 KiB although the socket takes it whole.
struct WholeRest {
  std::size_t total;
  std::size_t operator()(const boost::system::error_code& ec, std::size_t written) const {
    return ec ? 0 : total - written;
  }
};

}  // namespace quillmar::net::detail
