/*
 * Walks the arguments once, applying each option to the FlagSet and collecting the rest. The
 * definition found by Lookup decides through TakesValue whether the next argument may belong to
 * the option, and Set applies the text. The first error ends the walk, and options applied before
 * it keep their new values.
 */
#include "cli/parser.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace trel::cli {

base::Result<std::vector<std::string>> Parse(FlagSet& flags, std::span<const std::string> args,
                                             ParseMode mode) {
  std::vector<std::string> rest;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      // Leaves i on this argument, so that the insert after the loop returns it together with all
      // that follows.
      if (mode == ParseMode::kStopAtArgument) break;
      rest.push_back(arg);
      continue;
    }
    if (arg == "--") {
      ++i;
      break;
    }
    std::string_view name(arg);
    name.remove_prefix(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return base::Error(fmt::format("bad flag syntax: {}", arg));
    }
    std::string_view value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const Flag* flag = flags.Lookup(name);
    if (!flag) return base::Error(fmt::format("flag provided but not defined: -{}", name));

    if (!flag->TakesValue()) {
      base::Status s = flags.Set(name, has_value ? value : "true");
      if (!s.ok()) {
        return base::Error(fmt::format("invalid boolean value {} for -{}: {}", base::Quote(value),
                                       name, s.error().Text()));
      }
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        return base::Error(fmt::format("flag needs an argument: -{}", name));
      }
      // Moves i on as well, so that the loop does not see the value again as an option or
      // argument.
      value = args[++i];
    }
    base::Status s = flags.Set(name, value);
    if (!s.ok()) {
      return base::Error(fmt::format("invalid value {} for flag -{}: {}", base::Quote(value), name,
                                     s.error().Text()));
    }
  }
  // Adds nothing when the loop ran to the end, as i then equals args.size().
  rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return rest;
}

}  // namespace trel::cli
