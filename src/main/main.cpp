// Process entry: command line, configuration, logger, server, in this order.
#include "config/config.hpp"
#include "config/quoted.hpp"
#include "log/log.hpp"
#include "log/sinks.hpp"
#include "main/check_config.hpp"
#include "main/cli.hpp"
#include "net/http_server.hpp"
#include "server/server.hpp"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <malloc.h>
#include <optional>
#include <string_view>

namespace {

using namespace quillmar;

// A failure after the logger is installed: the file log writes out what it holds before the
// process ends.
int fail(std::string_view text) {
  log::flush_logger();
  fmt::print(stderr, "Error: {}\n", text);
  return 1;
}

// --check-config: everything start-up checks before it binds, with the same error text, and
// a report of what the configuration resolves to instead of serving.
int check_config(Result<config::Config, config::ConfigError> loaded, const config::LoadNotes& notes) {
  if (!loaded) {
    if (!notes.path.empty()) fmt::print("Configuration file: {}\n", config::quoted(notes.path));
    fmt::print("{}", cli::unknown_keys_report(notes));
    std::fflush(stdout);
    fmt::print(stderr, "Error: {}\n", loaded.error().display());
    return 1;
  }
  config::Config config = std::move(loaded).value();
  const std::string report = cli::routing_report(config, notes);
  // Building the server validates the bind address and builds the HTTP clients; it binds
  // nothing and sends nothing.
  boost::asio::io_context io(1);
  auto created = server::Server::create(std::move(config), io);
  if (!created) {
    fmt::print(stderr, "Error: {}\n", created.error().display());
    return 1;
  }
  fmt::print("{}Configuration OK\n", report);
  return 0;
}

// Test settings, not configuration: end-to-end tests shorten the listening side's time limits
// (a stalled client, a stalled request, an idle connection) so that they run in seconds. A user
// has no reason to change them; each one in effect is logged as a warning.
void apply_test_time_limits() {
  net::ServerLimits limits = net::default_server_limits();
  bool changed = false;
  auto read = [&](const char* name, std::chrono::milliseconds& limit) {
    const char* text = std::getenv(name);
    if (text == nullptr) return;
    std::string_view value(text);
    unsigned long milliseconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), milliseconds);
    if (ec != std::errc() || end != value.data() + value.size() || milliseconds == 0) {
      LOG_WARN("quillmar", "test setting {}={:?} ignored: not a positive number of milliseconds", name, value);
      return;
    }
    limit = std::chrono::milliseconds(milliseconds);
    changed = true;
    LOG_WARN("quillmar", "test setting {}={} in effect", name, milliseconds);
  };
  read("QUILLMAR_TEST_CLIENT_STALL_MS", limits.write_timeout);
  read("QUILLMAR_TEST_REQUEST_STALL_MS", limits.header_timeout);
  read("QUILLMAR_TEST_IDLE_MS", limits.idle_timeout);
  if (changed) net::set_default_server_limits(limits);
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away (stdout piped into a closed pipe) must not kill the server.
  std::signal(SIGPIPE, SIG_IGN);
  // Each request allocates and frees blocks as large as its body (up to server.max_body_bytes,
  // 2 MiB by default, several times over). By default glibc maps blocks over 128 KiB on their
  // own and trims a thread's free memory back to the kernel, so every large request faulted its
  // pages in afresh; a 200 KB request took several times as long. Freed memory up to 16 MiB per arena stays for reuse.
  // The release binary allocates through jemalloc, which keeps freed pages for a while by
  // itself; this tunes glibc's allocator for a build without it.
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);

  auto parsed = cli::parse_args(argc, argv, std::cout, std::cerr);
  if (parsed.exit_status) return *parsed.exit_status;
  const cli::Args& args = parsed.args;

  config::LoadNotes notes;
  auto loaded = config::Config::load(args.config, &notes);
  if (args.check_config) return check_config(std::move(loaded), notes);
  if (!loaded) {
    fmt::print(stderr, "Error: {}\n", loaded.error().display());
    return 1;
  }
  config::Config config = std::move(loaded).value();

  log::install_logger(cli::select_filter(args.log_level, config.logging.level), config.logging.file,
                      log::colors_from_env());
  LOG_INFO("quillmar", "Starting QUILLMAR v" QUILLMAR_VERSION);
  LOG_INFO("quillmar", "Configuration loaded from: {:?}", args.config);
  // Ignored as before, but named: a misspelt key otherwise leaves its default in place unseen.
  for (const auto& key : notes.unknown_keys) {
    LOG_WARN("quillmar::config", "Unknown configuration key ignored: {}", key.text());
  }
  apply_test_time_limits();

  std::optional<boost::asio::io_context> io;
  try {
    // The first of the event loops; like the others it is run by one thread.
    io.emplace(1);
  } catch (const std::exception& e) {
    log::flush_logger();
    fmt::print(stderr, "Failed building the Runtime: {}\n", e.what());
    return 1;
  }

  auto created = server::Server::create(std::move(config), *io);
  if (!created) return fail(created.error().display());
  server::Server server = std::move(created).value();

  const boost::system::error_code ec = server.run();
  if (!ec) {
    // Stopped gracefully. The connections left are idle or were cut, and the event loops
    // still hold their work: the process ends here rather than tear that down piece by
    // piece, and the kernel closes the sockets.
    log::flush_logger();
    std::fflush(stdout);
    std::_Exit(0);
  }
  if (server.listening()) return fail(fmt::format("Server error: {}", ec.message()));
  return fail(ec.message());
}
