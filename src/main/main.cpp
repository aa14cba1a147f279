// Process entry: command line, configuration, logger, server, in this order.
#include "config/config.hpp"
#include "log/log.hpp"
#include "log/sinks.hpp"
#include "main/cli.hpp"
#include "server/server.hpp"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <malloc.h>
#include <optional>

namespace {

using namespace quillmar;

// A failure after the logger is installed: the file log writes out what it holds before the
// process ends.
int fail(std::string_view text) {
  log::flush_logger();
  fmt::print(stderr, "Error: {}\n", text);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away (stdout piped into a closed pipe) must not kill the server.
  std::signal(SIGPIPE, SIG_IGN);
  // Each request allocates and frees blocks as large as its body (up to 2 MiB, several times
  // over). By default glibc maps blocks over 128 KiB on their own and trims a thread's free
  // memory back to the kernel, so every large request faulted its pages in afresh; a 200 KB
  // request took several times as long. Freed memory up to 16 MiB per arena stays for reuse.
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);

  auto parsed = cli::parse_args(argc, argv, std::cout, std::cerr);
  if (parsed.exit_status) return *parsed.exit_status;
  const cli::Args& args = parsed.args;

  auto loaded = config::Config::load(args.config);
  if (!loaded) {
    fmt::print(stderr, "Error: {}\n", loaded.error().display());
    return 1;
  }
  config::Config config = std::move(loaded).value();

  log::install_logger(cli::select_filter(args.log_level, config.logging.level), config.logging.file,
                      log::colors_from_env());
  LOG_INFO("quillmar", "Starting QUILLMAR v" QUILLMAR_VERSION);
  LOG_INFO("quillmar", "Configuration loaded from: {:?}", args.config);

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
  if (server.listening()) return fail(fmt::format("Server error: {}", ec.message()));
  return fail(ec.message());
}
