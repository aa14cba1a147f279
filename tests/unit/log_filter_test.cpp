#include "log/log.hpp"
#include "main/cli.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using quillmar::log::Level;
using quillmar::log::parse_filter;

struct FilterCase {
  const char* text;
  const char* target;
  Level level;
  bool enabled;
};

// Readable case names in test listings.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << '"' << c.text << "\" for " << c.target; }

class FilterExpression : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterExpression, EnablesExactlyTheNamedLevels) {
  const FilterCase& c = GetParam();
  auto filter = parse_filter(c.text);
  ASSERT_TRUE(filter.has_value()) << c.text;
  EXPECT_EQ(filter->enabled(c.target, c.level), c.enabled) << c.text << " / " << c.target;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterExpression,
    ::testing::Values(
        // A bare level applies to every target.
        FilterCase{"info", "quillmar", Level::info, true}, FilterCase{"info", "curl", Level::debug, false},
        FilterCase{"warn", "quillmar::server", Level::error, true},
        FilterCase{"WARN", "quillmar::server", Level::info, false}, FilterCase{"off", "quillmar", Level::error, false},
        FilterCase{"trace", "quillmar::config", Level::trace, true},
        // target=level: that module and its sub-modules only; others log nothing.
        FilterCase{"quillmar::server=trace", "quillmar::server", Level::trace, true},
        FilterCase{"quillmar::server=trace", "quillmar::server::h2", Level::trace, true},
        FilterCase{"quillmar::server=trace", "quillmar", Level::error, false},
        FilterCase{"quillmar::server=trace", "quillmar::config", Level::error, false},
        FilterCase{"quillmar::server=trace", "quillmar::serverx", Level::error, false},
        // The most specific directive wins, in either order.
        FilterCase{"quillmar=warn,quillmar::server=debug", "quillmar::server", Level::debug, true},
        FilterCase{"quillmar::server=debug,quillmar=warn", "quillmar::server", Level::debug, true},
        FilterCase{"quillmar=warn,quillmar::server=debug", "quillmar::config", Level::info, false},
        FilterCase{"info,curl=off", "curl", Level::error, false}, FilterCase{"info,curl=off", "quillmar", Level::info, true},
        FilterCase{"error,curl=trace", "curl", Level::trace, true},
        // The later of two directives for one target overrides.
        FilterCase{"quillmar=error,quillmar=debug", "quillmar", Level::debug, true},
        // A bare word that names no level is a target, enabled at every level.
        FilterCase{"quillmar", "quillmar::server", Level::trace, true},
        FilterCase{"quillmar", "curl", Level::error, false}, FilterCase{" info , curl=debug ", "curl", Level::debug, true}));

TEST(FilterExpression, RejectsTextThatIsNoFilter) {
  for (const char* text : {"quillmar=verbose", "=info", "quillmar=", "a=b=c", "quillmar server", "x[span]=info"}) {
    EXPECT_FALSE(parse_filter(text).has_value()) << text;
  }
}

TEST(FilterSelection, CommandLineOverridesConfigAndBadTextFallsBackToInfo) {
  using quillmar::cli::select_filter;
  auto debug = select_filter(std::string("debug"), "warn");
  EXPECT_TRUE(debug.enabled("quillmar", Level::debug));

  auto from_config = select_filter(std::nullopt, "warn");
  EXPECT_FALSE(from_config.enabled("quillmar", Level::info));
  EXPECT_TRUE(from_config.enabled("quillmar", Level::warn));

  for (auto fallback : {select_filter(std::string("quillmar=verbose"), "error"), select_filter(std::nullopt, "nope=1")}) {
    EXPECT_TRUE(fallback.enabled("quillmar::server", Level::info));
    EXPECT_FALSE(fallback.enabled("quillmar::server", Level::debug));
  }
}

}  // namespace
