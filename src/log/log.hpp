#pragma once
// Structured logging front: every event has a target (the module path of its origin),
// a level and a message. Filtering by target is decided here; sinks live in log.cpp.
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace quillmar::log {

enum class Level { trace = 0, debug, info, warn, error, off };

// Before install() nothing is enabled and nothing is written.
bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string message);

}  // namespace quillmar::log

#define QM_LOG(target, level, ...)                                                   \
  do {                                                                               \
    if (::quillmar::log::enabled(target, level))                                     \
      ::quillmar::log::write(target, level, ::fmt::format(__VA_ARGS__));             \
  } while (0)
#define LOG_TRACE(target, ...) QM_LOG(target, ::quillmar::log::Level::trace, __VA_ARGS__)
#define LOG_DEBUG(target, ...) QM_LOG(target, ::quillmar::log::Level::debug, __VA_ARGS__)
#define LOG_INFO(target, ...) QM_LOG(target, ::quillmar::log::Level::info, __VA_ARGS__)
#define LOG_WARN(target, ...) QM_LOG(target, ::quillmar::log::Level::warn, __VA_ARGS__)
#define LOG_ERROR(target, ...) QM_LOG(target, ::quillmar::log::Level::error, __VA_ARGS__)
