// Option definitions and the values they parse into.
//
// A Flag is an immutable description of one option (names, usage text,
// default, environment variables, help category). Each parse gives every
// option a fresh Value from Flag::NewValue(), so one definition may be shared
// by several applications and commands. New option kinds are added by
// deriving from Flag and Value; the parser and the help printer only use the
// virtual interface.
//
// Definitions are immutable after construction and safe to share between
// threads; Values are not thread-safe.
#ifndef TREL_CLI_FLAG_H_
#define TREL_CLI_FLAG_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace trel::cli {

// The parsed value of one option.
class Value {
 public:
  virtual ~Value() = default;

  // Applies one occurrence of the option (text as written after "=" or as
  // the next argument). Error: the reason alone, e.g. "parse error"; the
  // parser adds the option name.
  virtual base::Status Set(std::string_view text) = 0;

  // The value as text; lists are joined with ",".
  virtual std::string String() const = 0;
};

class StringValue : public Value {
 public:
  explicit StringValue(std::string v) : value_(std::move(v)) {}
  base::Status Set(std::string_view text) override;
  std::string String() const override { return value_; }
  const std::string& value() const { return value_; }

 private:
  std::string value_;
};

// Accepts 1, t, T, true, True, TRUE and 0, f, F, false, False, FALSE.
class BoolValue : public Value {
 public:
  explicit BoolValue(bool v) : value_(v) {}
  base::Status Set(std::string_view text) override;
  std::string String() const override { return value_ ? "true" : "false"; }
  bool value() const { return value_; }

 private:
  bool value_;
};

// Each occurrence adds one entry; an entry is never split. The first
// occurrence replaces the default entries.
class StringSliceValue : public Value {
 public:
  explicit StringSliceValue(std::vector<std::string> defaults)
      : values_(std::move(defaults)), is_default_(true) {}
  base::Status Set(std::string_view text) override;
  std::string String() const override;
  const std::vector<std::string>& value() const { return values_; }

 private:
  std::vector<std::string> values_;
  bool is_default_;
};

// What every option kind has in common.
struct FlagInfo {
  std::string name;                   // long name, without dashes
  std::vector<std::string> aliases;   // further names, e.g. the short form "h"
  std::string usage;                  // help text; a `word` in back quotes names the value
  std::vector<std::string> env_vars;  // read in order when the option is not given
  std::string category;               // help heading; empty for none
  bool hidden = false;                // left out of the help output
};

class Flag {
 public:
  explicit Flag(FlagInfo info) : info_(std::move(info)) {}
  virtual ~Flag() = default;

  const FlagInfo& info() const { return info_; }
  const std::string& name() const { return info_.name; }
  // The name, then the aliases.
  std::vector<std::string> Names() const;

  // A fresh value holding the default.
  virtual std::unique_ptr<Value> NewValue() const = 0;
  // False for options written without a value (booleans).
  virtual bool TakesValue() const { return true; }
  // The default as shown in help, empty when there is nothing to show.
  virtual std::string DefaultText() const { return ""; }

  // The help line: the names with dashes and the value placeholder, a tab,
  // then the usage text without back quotes, the default and the
  // environment variables, e.g. "--host-id UUID\tThe UUID of the target host."
  virtual std::string String() const;

  // A copy of the definition, for the option kinds that can be copied (all
  // of this framework's); nullptr for a kind that cannot.
  virtual std::shared_ptr<Flag> Clone() const { return nullptr; }
  // Replaces the environment variables. Only for a fresh copy made by
  // Clone, before it is shared.
  void set_env_vars(std::vector<std::string> vars) { info_.env_vars = std::move(vars); }

 private:
  FlagInfo info_;
};

class StringFlag : public Flag {
 public:
  explicit StringFlag(FlagInfo info, std::string default_value = {})
      : Flag(std::move(info)), default_(std::move(default_value)) {}
  std::unique_ptr<Value> NewValue() const override;
  std::shared_ptr<Flag> Clone() const override { return std::make_shared<StringFlag>(*this); }
  std::string DefaultText() const override;

 private:
  std::string default_;
};

class BoolFlag : public Flag {
 public:
  explicit BoolFlag(FlagInfo info, bool default_value = false)
      : Flag(std::move(info)), default_(default_value) {}
  std::unique_ptr<Value> NewValue() const override;
  std::shared_ptr<Flag> Clone() const override { return std::make_shared<BoolFlag>(*this); }
  bool TakesValue() const override { return false; }

 private:
  bool default_;
};

class StringSliceFlag : public Flag {
 public:
  explicit StringSliceFlag(FlagInfo info, std::vector<std::string> defaults = {})
      : Flag(std::move(info)), defaults_(std::move(defaults)) {}
  std::unique_ptr<Value> NewValue() const override;
  std::shared_ptr<Flag> Clone() const override { return std::make_shared<StringSliceFlag>(*this); }
  std::string DefaultText() const override;

 private:
  std::vector<std::string> defaults_;
};

// Splits a usage text into the value placeholder named by its first word in
// back quotes and the text with those quotes removed. Without back quotes
// the placeholder is `fallback` and the text is unchanged.
std::pair<std::string, std::string> UnquoteUsage(std::string_view usage, std::string_view fallback);

}  // namespace trel::cli

#endif  // TREL_CLI_FLAG_H_
