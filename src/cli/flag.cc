/*
 * Implements the text, switch and text-list options and builds their help lines. NewValue creates
 * a Value preloaded with the default, and Set then applies each occurrence to it. The definition
 * keeps its own copy of the default, so parsing never changes what help shows.
 */
#include "cli/flag.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace trel::cli {

base::Status StringValue::Set(std::string_view text) {
  // Each occurrence overwrites the last, so the final one wins.
  value_ = std::string(text);
  return base::Status::Ok();
}

// Spellings must match exactly: "yes" or "tRue" fails, and a failed call leaves the value as it
// was.
base::Status BoolValue::Set(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "True", "TRUE"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "False", "FALSE"};
  for (auto t : kTrue) {
    if (text == t) {
      value_ = true;
      return base::Status::Ok();
    }
  }
  for (auto f : kFalse) {
    if (text == f) {
      value_ = false;
      return base::Status::Ok();
    }
  }
  return base::Error("parse error");
}

base::Status StringSliceValue::Set(std::string_view text) {
  // Only the first occurrence drops the defaults: starting from {a}, setting b and then c gives
  // {b, c}.
  if (is_default_) {
    values_.clear();
    is_default_ = false;
  }
  values_.emplace_back(text);
  return base::Status::Ok();
}

std::string StringSliceValue::String() const { return fmt::format("{}", fmt::join(values_, ",")); }

std::vector<std::string> Flag::Names() const {
  std::vector<std::string> names{info_.name};
  names.insert(names.end(), info_.aliases.begin(), info_.aliases.end());
  return names;
}

std::string Flag::String() const {
  auto [placeholder, usage] = UnquoteUsage(info_.usage, TakesValue() ? "value" : "");
  // A switch shows no placeholder, even if its usage text quotes a word; the quotes are still
  // removed from the text.
  if (!TakesValue()) placeholder.clear();

  std::string line;
  for (const std::string& n : Names()) {
    if (!line.empty()) line += ", ";
    // The placeholder follows every name: "host-id" with alias "i" and placeholder UUID gives
    // "--host-id UUID, -i UUID".
    line += (n.size() == 1 ? "-" : "--") + n;
    if (!placeholder.empty()) line += " " + placeholder;
  }
  line += "\t" + usage;
  if (std::string def = DefaultText(); !def.empty()) line += " (default: " + def + ")";
  if (!info_.env_vars.empty()) {
    line += " [";
    for (size_t i = 0; i < info_.env_vars.size(); ++i) {
      if (i > 0) line += ", ";
      line += "$" + info_.env_vars[i];
    }
    line += "]";
  }
  return line;
}

std::unique_ptr<Value> StringFlag::NewValue() const {
  return std::make_unique<StringValue>(default_);
}

std::string StringFlag::DefaultText() const {
  // An empty default returns nothing, which makes the help line omit its default part.
  return default_.empty() ? "" : base::Quote(default_);
}

std::unique_ptr<Value> BoolFlag::NewValue() const { return std::make_unique<BoolValue>(default_); }

std::unique_ptr<Value> StringSliceFlag::NewValue() const {
  return std::make_unique<StringSliceValue>(defaults_);
}

std::string StringSliceFlag::DefaultText() const {
  std::string text;
  for (const std::string& d : defaults_) {
    // The quotes make `text` non-empty after the first entry, even if that entry is empty, so the
    // separator is never missed.
    if (!text.empty()) text += ", ";
    text += fmt::format("\"{}\"", d);
  }
  return text;
}

std::pair<std::string, std::string> UnquoteUsage(std::string_view usage,
                                                 std::string_view fallback) {
  size_t open = usage.find('`');
  if (open != std::string_view::npos) {
    // A lone back quote finds no partner and leaves the text unchanged. In "Use `FILE` here" the
    // quotes are at 4 and 9, so the name is the 4 characters from 5 and the text becomes "Use FILE
    // here". Later quoted words keep their quotes.
    size_t close = usage.find('`', open + 1);
    if (close != std::string_view::npos) {
      std::string name(usage.substr(open + 1, close - open - 1));
      std::string text(usage.substr(0, open));
      text += name;
      text += usage.substr(close + 1);
      return {name, text};
    }
  }
  return {std::string(fallback), std::string(usage)};
}

}  // namespace trel::cli
