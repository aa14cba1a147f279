#include "error/config_error.hpp"

namespace quillmar::config {

std::string ConfigError::display() const {
  switch (kind) {
    case Kind::FileRead: return "Failed to read configuration file: " + detail;
    case Kind::Parse: return "Failed to parse configuration: " + detail;
    case Kind::NotFound: return detail;
    case Kind::Validation: return "Invalid configuration: " + detail;
  }
  return detail;
}

std::optional<std::string> ConfigError::source() const {
  if (kind == Kind::FileRead || kind == Kind::Parse) return detail;
  return std::nullopt;
}

}  // namespace quillmar::config
