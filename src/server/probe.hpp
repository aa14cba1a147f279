#pragma once
// Background TCP reachability probe of an upstream that could not be reached, for the log.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace quillmar::server {

// Starts a detached task that connects to `target` ("host:port", "[v6]:port") and logs
// whether it is reachable, unreachable or silent within 5 seconds. Returns at once.
void probe_upstream(boost::asio::any_io_executor executor, std::string target);
// The same with another deadline, so tests need not wait 5 seconds for silence.
void probe_upstream(boost::asio::any_io_executor executor, std::string target,
                    std::chrono::steady_clock::duration deadline);

// "host:port" of a URL's authority: user-info dropped, a bracketed IPv6 host kept whole, the
// URL's own port, else 443 for https and 80 for http (443 for any other scheme).
std::string probe_target(std::string_view url);

}  // namespace quillmar::server
