// What every subcommand shares: the common options, their parsing and the help
// text.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trov_cli/args.h"
#include "trov_cli/output.h"

namespace trov_cli {

// --json, --color WHEN, --no-color and --help, added to a command's own options.
std::vector<OptionSpec> with_common_options(std::initializer_list<OptionSpec> own);

// A parsed command line and the output it asked for.
struct Invocation {
  ParsedArgs args;
  Output out;
  bool json = false;
};

// Parses the words of one command. On --help prints `usage` and returns
// kExitOk; on a misuse prints the problem and `usage` on stderr and returns
// kExitUsage; otherwise fills `inv` and returns nothing.
std::optional<int> parse_invocation(std::span<const std::string> words,
                                    const std::vector<OptionSpec>& specs,
                                    std::string_view usage, Invocation& inv);

// Prints a misuse ("{message}") and the usage on stderr; returns kExitUsage.
int usage_error(std::string_view message, std::string_view usage);

// The value of a non-negative integer option, or a misuse message.
std::optional<uint64_t> parse_count(std::string_view text);

}  // namespace trov_cli
