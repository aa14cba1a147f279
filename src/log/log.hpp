#pragma once
// Structured logging front: every event has a target (the module path of its origin),
// a level and a message. Filtering by target is decided here; the outputs are installed
// once at start-up (sinks.hpp).
#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::log {

enum class Level { trace = 0, debug, info, warn, error, off };

std::string_view level_name(Level level);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

// A filter expression: comma-separated directives, each a bare level or target=level.
// A target enables its own events and those of its sub-modules ("quillmar::server" covers
// "quillmar::server::x"); the longest matching target wins; without a bare level, events of
// targets no directive names are off.
struct Filter {
  struct Directive {
    std::string target;
    Level level;
  };
  Level default_level = Level::off;
  std::vector<Directive> directives;

  bool enabled(std::string_view target, Level level) const;
};

// nullopt when the text is not a valid filter expression.
std::optional<Filter> parse_filter(std::string_view text);

using Sink = std::function<void(std::string_view target, Level level, std::string_view message)>;

// Installs the filter and the output once, process-wide. Returns false if one was installed already.
bool install(Filter filter, Sink sink);

// Before install() nothing is enabled and nothing is written.
bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);

}  // namespace quillmar::log

#define QM_LOG(target, level, ...)                                       \
  do {                                                                   \
    if (::quillmar::log::enabled(target, level))                         \
      ::quillmar::log::write(target, level, ::fmt::format(__VA_ARGS__)); \
  } while (0)
#define LOG_TRACE(target, ...) QM_LOG(target, ::quillmar::log::Level::trace, __VA_ARGS__)
#define LOG_DEBUG(target, ...) QM_LOG(target, ::quillmar::log::Level::debug, __VA_ARGS__)
#define LOG_INFO(target, ...) QM_LOG(target, ::quillmar::log::Level::info, __VA_ARGS__)
#define LOG_WARN(target, ...) QM_LOG(target, ::quillmar::log::Level::warn, __VA_ARGS__)
#define LOG_ERROR(target, ...) QM_LOG(target, ::quillmar::log::Level::error, __VA_ARGS__)
