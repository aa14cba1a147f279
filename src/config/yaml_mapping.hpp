#pragma once
// YAML text to Config records, defaults applied, before validation.
#include "config/config.hpp"

#include <string_view>

namespace quillmar::config::detail {

Result<Config, ConfigError> parse_yaml(std::string_view text);

}  // namespace quillmar::config::detail
