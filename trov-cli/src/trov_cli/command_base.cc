/*
 * Adds the options every subcommand shares, parses one command's words, and settles help, colour
 * and JSON output into an Invocation. When parse_invocation returns a value, the command must end
 * with that exit status; when it returns nothing, `inv` holds the parsed words and an Output with
 * colour already decided. usage_error is the one path by which a misuse reaches stderr with the
 * usage text. parse_count checks the digits of counting options.
 */
#include "trov_cli/command_base.h"

#include <cstdio>

#include "trov_cli/commands.h"

namespace trov_cli {

// The common specs are added after the command's own. Because parse_args keeps the last spec with
// a matching long name, a command option named "json", "color", "no-color" or "help" is shadowed
// by the common one.
std::vector<OptionSpec> with_common_options(std::initializer_list<OptionSpec> own) {
  std::vector<OptionSpec> specs(own);
  specs.push_back({"json", 0, false});
  specs.push_back({"color", 0, true});
  specs.push_back({"no-color", 0, false});
  specs.push_back({"help", 'h', false});
  return specs;
}

int usage_error(std::string_view message, std::string_view usage) {
  print_error(message);
  std::fprintf(stderr, "%.*s", static_cast<int>(usage.size()), usage.data());
  return kExitUsage;
}

std::optional<int> parse_invocation(std::span<const std::string> words,
                                    const std::vector<OptionSpec>& specs,
                                    std::string_view usage, Invocation& inv) {
  auto parsed = parse_args(words, specs);
  if (!parsed) return usage_error(parsed.error(), usage);
  // Help is checked only after parsing succeeds, and before --color is validated, so "--help
  // --color=bad" prints the usage and exits 0.
  if (parsed->flag("help")) {
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return kExitOk;
  }
  ColorChoice color = ColorChoice::Auto;
  if (auto when = parsed->value("color")) {
    if (*when == "always") {
      color = ColorChoice::Always;
    } else if (*when == "never") {
      color = ColorChoice::Never;
    } else if (*when != "auto") {
      return usage_error("--color must be auto, always or never, not " + *when + ".", usage);
    }
  }
  // --no-color wins over any --color, whatever their order.
  if (parsed->flag("no-color")) color = ColorChoice::Never;
  inv.args = std::move(parsed).value();
  inv.json = inv.args.flag("json");
  // JSON output is never coloured, whatever --color says.
  inv.out = Output::for_stdout(inv.json ? ColorChoice::Never : color);
  return std::nullopt;
}

std::optional<uint64_t> parse_count(std::string_view text) {
  // Allowing at most 18 digits keeps n below 10^18, far under the uint64 limit, so the loop cannot
  // overflow. Signs, spaces and the empty string are rejected, and leading zeros are accepted.
  if (text.empty() || text.size() > 18) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

}  // namespace trov_cli
