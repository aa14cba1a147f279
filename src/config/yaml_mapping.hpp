#pragma once
// YAML text to Config records, defaults applied, before validation.
#include "config/config.hpp"

#include <string_view>

namespace quillmar::config::detail {

// Keys the schema does not name are appended to `unknown_keys` when it is given.
Result<Config, ConfigError> parse_yaml(std::string_view text, std::vector<UnknownKey>* unknown_keys = nullptr);

}  // namespace quillmar::config::detail
