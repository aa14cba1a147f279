#include "log/log.hpp"

#include "base/text.hpp"

#include <atomic>
#include <memory>

namespace quillmar::log {
namespace {

struct Installed {
  Filter filter;
  Sink sink;
};

// Written once before any other task starts, read-only afterwards.
std::atomic<const Installed*> g_installed{nullptr};

std::optional<Level> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
      {"warn", Level::warn},   {"error", Level::error}, {"off", Level::off}};
  for (auto [name, level] : kLevels) {
    if (base::iequals(s, name)) return level;
  }
  return std::nullopt;
}

using base::trim;

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool target_covers(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.compare(0, directive.size(), directive) != 0) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
    case Level::off: return "OFF";
  }
  return "OFF";
}

bool Filter::enabled(std::string_view target, Level level) const {
  if (level == Level::off) return false;
  // The most specific target wins; among equal targets the later directive overrides.
  const Directive* best = nullptr;
  for (const auto& d : directives) {
    if (target_covers(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  Level threshold = best ? best->level : default_level;
  return threshold != Level::off && level >= threshold;
}

std::optional<Filter> parse_filter(std::string_view text) {
  Filter filter;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view part = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(part)) {
        filter.default_level = *level;
      } else if (valid_target(part)) {
        // A bare word that names no level is a target, enabled at every level.
        filter.directives.push_back({std::string(part), Level::trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    std::string_view target = trim(part.substr(0, eq));
    auto level = parse_level(trim(part.substr(eq + 1)));
    if (!level || !valid_target(target)) return std::nullopt;
    filter.directives.push_back({std::string(target), *level});
  }
  return filter;
}

bool install(Filter filter, Sink sink) {
  auto* installed = new Installed{std::move(filter), std::move(sink)};  // lives for the process
  const Installed* expected = nullptr;
  if (!g_installed.compare_exchange_strong(expected, installed, std::memory_order_acq_rel)) {
    delete installed;
    return false;
  }
  return true;
}

bool enabled(std::string_view target, Level level) {
  const Installed* installed = g_installed.load(std::memory_order_acquire);
  return installed && installed->filter.enabled(target, level);
}

void write(std::string_view target, Level level, std::string_view message) {
  const Installed* installed = g_installed.load(std::memory_order_acquire);
  if (installed && installed->sink) installed->sink(target, level, message);
}

}  // namespace quillmar::log
