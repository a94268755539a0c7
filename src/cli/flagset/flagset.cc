/*
 * Binds named options to variables or callbacks of the caller and fills them from an argument
 * list. String, Bool and Duration store the default in the target at once and wrap the conversion
 * in a closure, so parsing needs no knowledge of the target's type. Parse drives ParseOne, which
 * handles one option per call and moves a shared index; the first failure or help request ends the
 * run with a status. Targets written before a failure keep their new values. The definitions sit
 * in a map sorted by name, which gives the listing its order.
 */
#include "cli/flagset/flagset.h"

#include <cstdlib>
#include <iostream>
#include <utility>

#include "base/quote.h"

namespace trel::cli::flagset {

namespace {

// Takes just these spellings: "yes" or "tRUE" yields nullopt, which the option's setter reports as
// malformed.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// Splits the usage text into the placeholder named between back quotes and
// the text without those quotes.
std::pair<std::string, std::string> Placeholder(const std::string& usage, const std::string& kind) {
  size_t open = usage.find('`');
  if (open != std::string::npos) {
    size_t close = usage.find('`', open + 1);
    // A back quote without a partner stays in the text, and the kind serves as placeholder. "The
    // `period` between syncs" gives "period" and "The period between syncs".
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  return {kind, usage};
}

}  // namespace

FlagSet::FlagSet(std::string name, std::ostream* output)
    : name_(std::move(name)), output_(output != nullptr ? output : &std::cerr) {}

void FlagSet::Define(Flag flag) {
  if (flags_.count(flag.name) != 0) {
    std::cerr << name_ << " flag redefined: " << flag.name << "\n";
    std::abort();
  }
  std::string name = flag.name;
  flags_.emplace(std::move(name), std::move(flag));
}

void FlagSet::String(std::string name, std::string* target, std::string default_value,
                     std::string usage) {
  *target = default_value;
  Define(Flag{.name = std::move(name),
              .usage = std::move(usage),
              .kind = "string",
              .default_text = base::Quote(default_value),
              .show_default = !default_value.empty(),
              .is_bool = false,
              .set = [target](std::string_view v) {
                *target = std::string(v);
                return true;
              }});
}

void FlagSet::Bool(std::string name, bool* target, bool default_value, std::string usage) {
  *target = default_value;
  Define(Flag{.name = std::move(name),
              .usage = std::move(usage),
              .kind = "",
              .default_text = default_value ? "true" : "false",
              .show_default = default_value,
              .is_bool = true,
              .set = [target](std::string_view v) {
                std::optional<bool> b = ParseBool(v);
                // Malformed text leaves the target as it was.
                if (!b) return false;
                *target = *b;
                return true;
              }});
}

void FlagSet::Func(std::string name, std::string usage,
                   std::function<base::Status(std::string_view)> fn) {
  // ParseOne tries func before set, so the null set is not called as long as fn is callable.
  Define(Flag{.name = std::move(name),
              .usage = std::move(usage),
              .kind = "value",
              .default_text = "",
              .show_default = false,
              .is_bool = false,
              .set = nullptr,
              .func = std::move(fn)});
}

void FlagSet::Duration(std::string name, base::Duration* target, base::Duration default_value,
                       std::string usage) {
  *target = default_value;
  Define(Flag{.name = std::move(name),
              .usage = std::move(usage),
              .kind = "duration",
              .default_text = base::FormatDuration(default_value),
              .show_default = default_value.count() != 0,
              .is_bool = false,
              .set = [target](std::string_view v) {
                base::Result<base::Duration> d = base::ParseDuration(v);
                // The reason for the failure is dropped here; ParseOne prints only "parse error".
                if (!d.ok()) return false;
                *target = *d;
                return true;
              }});
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    auto [placeholder, usage] = Placeholder(flag.usage, flag.kind);
    std::string line = "  -" + name;
    if (!placeholder.empty()) line += " " + placeholder;
    // A one-letter option without placeholder keeps its text on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // A line break inside the usage text is followed by four blanks and a tab, which indents the
    // text's later lines.
    for (char c : usage) {
      line.push_back(c);
      if (c == '\n') line += "    \t";
    }
    if (flag.show_default) line += " (default " + flag.default_text + ")";
    out += line + "\n";
  }
  return out;
}

std::string FlagSet::Usage() const { return "Usage of " + name_ + ":\n" + Defaults(); }

void FlagSet::Fail(const std::string& message) { *output_ << message << "\n" << Usage(); }

std::optional<int> FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  std::optional<int> status;
  // ParseOne moves i past what it consumes. For {"-v", "--", "x"} with a boolean v, i goes from 0
  // to 1 to 2 and args_ becomes {"x"}.
  while (i < args.size() && ParseOne(args, &i, &status)) {
  }
  if (status) return status;
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return std::nullopt;
}

bool FlagSet::ParseOne(const std::vector<std::string>& args, size_t* i,
                       std::optional<int>* status) {
  const std::string& arg = args[*i];
  // The index stays put here, so the argument that ends the options is itself the first in args_.
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the options
      ++*i;
      return false;
    }
  }
  std::string name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    Fail("bad flag syntax: " + arg);
    *status = 2;
    return false;
  }
  // Counted as consumed now, so that *i is the next argument when a separate value is needed
  // below.
  ++*i;

  std::optional<std::string> value;
  // Split at the first equals sign: "-a=b=c" gives "a" and "b=c". "-a=" gives an empty value that
  // still counts as present, so no further argument is taken.
  if (size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      *output_ << Usage();
      *status = 0;
      return false;
    }
    Fail("flag provided but not defined: -" + name);
    *status = 2;
    return false;
  }
  const Flag& flag = it->second;

  if (flag.is_bool) {
    // The next argument is not looked at: in "-v false" the word "false" ends the options.
    if (!value) value = "true";
    if (!flag.set(*value)) {
      Fail("invalid boolean value " + base::Quote(*value) + " for -" + name + ": parse error");
      *status = 2;
      return false;
    }
    return true;
  }

  // Taken even when it starts with a dash: for a string option, "-name -v" stores "-v" as the
  // value.
  if (!value && *i < args.size()) value = args[(*i)++];
  if (!value) {
    Fail("flag needs an argument: -" + name);
    *status = 2;
    return false;
  }
  if (flag.func) {
    if (base::Status st = flag.func(*value); !st.ok()) {
      Fail("invalid value " + base::Quote(*value) + " for flag -" + name + ": " +
           st.error().Text());
      *status = 2;
      return false;
    }
    return true;
  }
  if (!flag.set(*value)) {
    Fail("invalid value " + base::Quote(*value) + " for flag -" + name + ": parse error");
    *status = 2;
    return false;
  }
  return true;
}

}  // namespace trel::cli::flagset
