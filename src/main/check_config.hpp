#pragma once
// What `--check-config` prints about a configuration that loaded: the file, the routing it
// resolves to and the keys it ignores. Credentials are never printed, only whether one is set.
#include "config/config.hpp"

#include <string>

namespace quillmar::cli {

std::string routing_report(const config::Config& config, const config::LoadNotes& notes);

// The unknown keys alone (for a file that loaded but failed a later check); empty when none.
std::string unknown_keys_report(const config::LoadNotes& notes);

}  // namespace quillmar::cli
