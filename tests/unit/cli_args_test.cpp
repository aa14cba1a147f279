#include "main/cli.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

struct Run {
  quillmar::cli::ParseOutcome outcome;
  std::string out;
  std::string err;
};

Run parse(std::vector<const char*> args) {
  args.insert(args.begin(), "quillmar");
  std::ostringstream out, err;
  Run run{quillmar::cli::parse_args(static_cast<int>(args.size()), args.data(), out, err), {}, {}};
  run.out = out.str();
  run.err = err.str();
  return run;
}

TEST(CommandLine, DefaultsAndOptions) {
  auto none = parse({});
  EXPECT_FALSE(none.outcome.exit_status);
  EXPECT_EQ(none.outcome.args.config, "quillmar.yaml");
  EXPECT_FALSE(none.outcome.args.log_level);

  auto both = parse({"-c", "x.yaml", "-l", "quillmar::server=trace"});
  EXPECT_FALSE(both.outcome.exit_status);
  EXPECT_EQ(both.outcome.args.config, "x.yaml");
  EXPECT_EQ(both.outcome.args.log_level, "quillmar::server=trace");

  auto long_forms = parse({"--config=y.yaml", "--log-level", "debug"});
  EXPECT_FALSE(long_forms.outcome.exit_status);
  EXPECT_EQ(long_forms.outcome.args.config, "y.yaml");
  EXPECT_EQ(long_forms.outcome.args.log_level, "debug");
  EXPECT_FALSE(long_forms.outcome.args.check_config);

  auto check = parse({"--check-config", "-c", "z.yaml"});
  EXPECT_FALSE(check.outcome.exit_status);
  EXPECT_TRUE(check.outcome.args.check_config);
  EXPECT_EQ(check.outcome.args.config, "z.yaml");
}

TEST(CommandLine, VersionAndHelpGoToStdoutWithStatusZero) {
  for (const char* flag : {"-V", "--version"}) {
    auto run = parse({flag});
    EXPECT_EQ(run.outcome.exit_status, 0);
    EXPECT_EQ(run.out, "quillmar " QUILLMAR_VERSION "\n");
    EXPECT_EQ(run.err, "");
  }
  for (const char* flag : {"-h", "--help"}) {
    auto run = parse({flag});
    EXPECT_EQ(run.outcome.exit_status, 0);
    EXPECT_EQ(run.err, "");
    for (const char* text : {"Local LLM preprocessor - guards the boundary between workspace and remote inference APIs",
                             "Configuration file path", "Log level (trace, debug, info, warn, error)", "-c,--config",
                             "CONFIG", "-l,--log-level", "LOG_LEVEL", "-V,--version", "--check-config"}) {
      EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
    }
  }
}

TEST(CommandLine, UsageErrorsGoToStderrWithStatusTwo) {
  for (auto args : std::vector<std::vector<const char*>>{{"--bogus"}, {"-c"}, {"--log-level"}, {"extra"}}) {
    auto run = parse(args);
    EXPECT_EQ(run.outcome.exit_status, 2) << args[0];
    EXPECT_EQ(run.out, "") << args[0];
    EXPECT_NE(run.err, "") << args[0];
  }
}

}  // namespace
