/*
 * Turns the words after a command's name into a ParsedArgs: options matched against a span of
 * OptionSpec, and everything else kept in order as positional words. Each option name maps to the
 * list of values it was given, in order, so repeats accumulate. A flag stores one empty string per
 * use, so `flag` only tests that the name is present. `value` reads the last entry and `list`
 * reads every entry, splitting on commas.
 */
#include "trov_cli/args.h"

namespace trov_cli {

using trov_core_api::unexpected;

std::optional<std::string> ParsedArgs::value(std::string_view name) const {
  auto it = values_.find(std::string(name));
  // A flag's stored value is the empty string, so `value` on a flag returns "" rather than
  // nothing.
  if (it == values_.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

std::vector<std::string> ParsedArgs::list(std::string_view name) const {
  std::vector<std::string> out;
  auto it = values_.find(std::string(name));
  if (it == values_.end()) return out;
  for (const std::string& v : it->second) {
    size_t start = 0;
    // The `<=` lets the piece after the last comma be taken, and empty pieces are dropped. "a,,b,"
    // yields "a" and "b"; "a,b" takes "a", moves start to 2, then takes "b" and stops at start 4.
    while (start <= v.size()) {
      size_t comma = v.find(',', start);
      if (comma == std::string::npos) comma = v.size();
      if (comma > start) out.push_back(v.substr(start, comma - start));
      start = comma + 1;
    }
  }
  return out;
}

trov_core_api::Result<ParsedArgs, std::string> parse_args(std::span<const std::string> args,
                                                          std::span<const OptionSpec> specs) {
  ParsedArgs out;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // A lone "-" is positional. A word such as "-5" is looked up as short option '5' and fails as
    // an unknown option.
    if (options_done || word.size() < 2 || word[0] != '-') {
      out.positional.push_back(word);
      continue;
    }
    if (word == "--") {
      options_done = true;
      continue;
    }
    const OptionSpec* spec = nullptr;
    std::optional<std::string> inline_value;
    // "--color=never" gives name "color" and inline value "never". "--color=" gives an inline
    // empty value, which counts as a value.
    if (word[1] == '-') {
      std::string_view body = std::string_view(word).substr(2);
      size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      if (eq != std::string_view::npos) inline_value = std::string(body.substr(eq + 1));
      for (const OptionSpec& s : specs) {
        // Every matching spec overwrites `spec`, so with duplicate names the last one in `specs`
        // wins.
        if (s.name == name) spec = &s;
      }
    } else if (word.size() == 2) {
      for (const OptionSpec& s : specs) {
        if (s.short_name != 0 && s.short_name == word[1]) spec = &s;
      }
    }
    if (spec == nullptr) return unexpected("unknown option " + word + ".");
    if (!spec->takes_value) {
      if (inline_value) return unexpected("option --" + std::string(spec->name) + " takes no value.");
      out.add(spec->name, "");
      continue;
    }
    if (!inline_value) {
      // The next word is taken as the value even when it starts with '-', so "--journal --json"
      // stores "--json" under journal.
      if (i + 1 >= args.size()) return unexpected("option " + word + " needs a value.");
      inline_value = args[++i];
    }
    out.add(spec->name, std::move(*inline_value));
  }
  return out;
}

}  // namespace trov_cli
