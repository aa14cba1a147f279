#pragma once
// Collects log events in memory for tests. The logger is installed once per process, so
// every test binary that includes this shares one capture, installed on first use.
#include "log/log.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace quillmar::testing {

struct LoggedLine {
  std::string target;
  log::Level level;
  std::string message;
  bool operator==(const LoggedLine&) const = default;
};

class LogCapture {
 public:
  // False when another logger was installed first; tests then cannot see log lines.
  static bool active() { return instance().installed_; }
  static void clear() {
    std::lock_guard lock(instance().mutex_);
    instance().lines_.clear();
  }
  static std::vector<LoggedLine> lines() {
    std::lock_guard lock(instance().mutex_);
    return instance().lines_;
  }

 private:
  LogCapture() {
    installed_ = log::install(*log::parse_filter("trace"), [this](std::string_view target, log::Level level,
                                                                   std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.push_back({std::string(target), level, std::string(message)});
    });
  }
  static LogCapture& instance() {
    static LogCapture capture;
    return capture;
  }

  std::mutex mutex_;
  std::vector<LoggedLine> lines_;
  bool installed_ = false;
};

}  // namespace quillmar::testing
