// The configuration loader (src/config): YAML text to the typed configuration, as start-up
// runs it on the file it found (Config::from_yaml is load_from_file after the read).
//
// Properties checked for every input: it returns a configuration or an error, without a crash
// or a hang (libFuzzer's -timeout); an error is a parse or validation error whose text is not
// empty and is valid UTF-8, since it is printed as the reason start-up failed; the same text
// read twice is accepted both times or rejected both times with the same error. (Two accepted
// configurations are not compared: a YAML .nan reads as NaN, which equals nothing.)
#include "config/config.hpp"
#include "fuzz_check.hpp"

#include <utf8proc.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using quillmar::config::Config;
using quillmar::config::ConfigError;
using quillmar::fuzz::shown;

bool valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  size_t at = 0;
  while (at < text.size()) {
    utf8proc_int32_t code_point = 0;
    auto n = utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &code_point);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // libFuzzer's buffer is sized exactly, so that a read past the text is caught.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto loaded = Config::from_yaml(text);
  auto again = Config::from_yaml(text);
  FUZZ_CHECK(loaded.ok() == again.ok(), "read twice, accepted once");
  if (loaded.ok()) return 0;
  const ConfigError& error = loaded.error();
  FUZZ_CHECK(error.kind == ConfigError::Kind::Parse || error.kind == ConfigError::Kind::Validation,
             "error of kind {}", static_cast<int>(error.kind));
  FUZZ_CHECK(!error.detail.empty(), "an error without a text");
  FUZZ_CHECK(valid_utf8(error.display()), "error text {:?} is not UTF-8", shown(error.display()));
  FUZZ_CHECK(again.error().kind == error.kind && again.error().detail == error.detail,
             "read twice, two errors: {:?} and {:?}", shown(error.detail), shown(again.error().detail));
  return 0;
}
