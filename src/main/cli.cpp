#include "main/cli.hpp"

#include <CLI/CLI.hpp>

#include <ostream>

namespace quillmar::cli {

ParseOutcome parse_args(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  ParseOutcome outcome;
  CLI::App app{"Local LLM preprocessor - guards the boundary between workspace and remote inference APIs",
               "quillmar"};
  app.set_version_flag("-V,--version", "quillmar " QUILLMAR_VERSION);
  app.add_option("-c,--config", outcome.args.config, "Configuration file path")
      ->type_name("CONFIG")
      ->capture_default_str();
  app.add_option("-l,--log-level", outcome.args.log_level, "Log level (trace, debug, info, warn, error)")
      ->type_name("LOG_LEVEL");
  app.add_flag("--check-config", outcome.args.check_config,
               "Check the configuration as start-up would (nothing is bound or sent), print the file used and "
               "the resolved routing, and exit: 0 when valid, 1 when not");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 has its own code per kind of usage error; the process answers all of them with 2.
    const int code = app.exit(e, out, err);
    outcome.exit_status = code == 0 ? 0 : 2;
  }
  return outcome;
}

log::Filter select_filter(const std::optional<std::string>& cli_level, std::string_view config_level) {
  std::string_view text = cli_level ? std::string_view(*cli_level) : config_level;
  if (auto filter = log::parse_filter(text)) return *std::move(filter);
  return *log::parse_filter("info");
}

}  // namespace quillmar::cli
