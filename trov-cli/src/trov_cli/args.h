// Command-line arguments: "--name VALUE", "--name=VALUE", "-x VALUE", flags, and
// positional arguments in any order; "--" ends the options.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trov_core_api/result.h"

namespace trov_cli {

struct OptionSpec {
  std::string_view name;   // without the leading "--"
  char short_name = 0;     // 0 when there is none
  bool takes_value = false;
};

class ParsedArgs {
 public:
  std::vector<std::string> positional;

  bool flag(std::string_view name) const { return values_.count(std::string(name)) > 0; }
  // The last value given for the option, if any.
  std::optional<std::string> value(std::string_view name) const;
  // Every value given, in order; comma-separated lists are split.
  std::vector<std::string> list(std::string_view name) const;

  void add(std::string_view name, std::string value) { values_[std::string(name)].push_back(std::move(value)); }

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

// Parses `args` (the words after the command's name). The error is a sentence
// naming the offending word.
trov_core_api::Result<ParsedArgs, std::string> parse_args(std::span<const std::string> args,
                                                          std::span<const OptionSpec> specs);

}  // namespace trov_cli
