#pragma once
#include <string>
#include <string_view>

namespace quillmar::config {

// The text between double quotes with backslash, double quote, control characters and
// invalid UTF-8 escaped: how paths and names appear in messages ("config/default.yaml").
// Call it qualified (config::quoted): with a std::string argument, argument-dependent lookup
// would otherwise also find std::quoted, which wins the overload resolution.
std::string quoted(std::string_view text);

}  // namespace quillmar::config
