#pragma once
// The command line and the choice of the log filter.
#include "log/log.hpp"

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::cli {

struct Args {
  std::string config = "quillmar.yaml";
  std::optional<std::string> log_level;
  // Load and validate the configuration as start-up does, print what it resolves to, exit.
  bool check_config = false;
};

struct ParseOutcome {
  Args args;
  // Set when the process should end now: 0 after help or version (printed to `out`),
  // 2 after a usage error (printed to `err`).
  std::optional<int> exit_status;
};

ParseOutcome parse_args(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// --log-level when given, else the configured level; a text that does not parse gives "info".
log::Filter select_filter(const std::optional<std::string>& cli_level, std::string_view config_level);

}  // namespace quillmar::cli
