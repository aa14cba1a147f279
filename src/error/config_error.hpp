#pragma once
#include <optional>
#include <string>

namespace quillmar::config {

// Failure of configuration loading.
struct ConfigError {
  enum class Kind { FileRead, Parse, NotFound, Validation };
  Kind kind;
  // FileRead: the file-system error text; Parse: the YAML reader's error text;
  // NotFound: the complete message; Validation: the rule's text.
  std::string detail;

  static ConfigError file_read(std::string d) { return {Kind::FileRead, std::move(d)}; }
  static ConfigError parse(std::string d) { return {Kind::Parse, std::move(d)}; }
  static ConfigError not_found(std::string d) { return {Kind::NotFound, std::move(d)}; }
  static ConfigError validation(std::string d) { return {Kind::Validation, std::move(d)}; }

  std::string display() const;
  // The wrapped cause (FileRead, Parse), if any.
  std::optional<std::string> source() const;
};

}  // namespace quillmar::config
