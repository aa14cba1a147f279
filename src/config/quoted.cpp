#include "config/quoted.hpp"

#include <fmt/format.h>

namespace quillmar::config {

std::string quoted(std::string_view text) { return fmt::format("{:?}", text); }

}  // namespace quillmar::config
