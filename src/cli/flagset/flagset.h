// A plain option parser in the classic "flag" style, for programs without
// subcommands.
//
// Syntax: "-name value", "-name=value", or the same with two dashes; a
// boolean option takes no value ("-v") but accepts one after an equals sign
// ("-v=false"). Parsing stops at "--" (consumed), at "-" or at the first
// argument without a leading dash; what follows is left in args().
// "-h", "-help" and "--help" ask for the usage listing unless options of
// those names are defined.
//
// The usage listing has a header "Usage of <name>:" and one entry per option,
// sorted by name:
//   "  -sync-period period\n    \tThe period between data sync. (default 5m0s)\n"
// The first word between back quotes in a usage text is the placeholder for
// the option's value (the quotes are dropped from the text); without one the
// placeholder is the value's kind ("string", "duration"; none for booleans).
// A default is shown when it differs from the kind's zero value.
//
// Not thread-safe; one FlagSet is filled and parsed by one thread.
#ifndef TREL_CLI_FLAGSET_FLAGSET_H_
#define TREL_CLI_FLAGSET_FLAGSET_H_

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/result.h"

namespace trel::cli::flagset {

class FlagSet {
 public:
  // `name` is shown in the usage header. Messages and the usage listing go
  // to `output` (standard error by default), which must outlive the set.
  explicit FlagSet(std::string name, std::ostream* output = nullptr);

  // Defines an option bound to `*target`, which is set to the default now
  // and to the parsed value by Parse. `target` must outlive the set. Defining
  // a name twice is a programming error and aborts.
  void String(std::string name, std::string* target, std::string default_value, std::string usage);
  void Bool(std::string name, bool* target, bool default_value, std::string usage);
  void Duration(std::string name, base::Duration* target, base::Duration default_value,
                std::string usage);
  // An option whose every occurrence calls `fn` with its value (so it may be
  // repeated); an error it returns fails the parse with "invalid value %q for
  // flag -%s: <error text>". No default is shown.
  void Func(std::string name, std::string usage, std::function<base::Status(std::string_view)> fn);

  // Parses the arguments (program name excluded). Returns nullopt when the
  // program goes on, or the status it ends with: 0 after a help request (the
  // usage listing was printed), 2 after an error (the message, then the
  // usage listing, were printed). Messages: "flag provided but not defined:
  // -%s", "flag needs an argument: -%s", "bad flag syntax: %s", "invalid
  // boolean value %q for -%s: parse error", "invalid value %q for flag -%s:
  // parse error".
  [[nodiscard]] std::optional<int> Parse(const std::vector<std::string>& args);

  // The arguments left after the options.
  const std::vector<std::string>& args() const { return args_; }

  // The header line and the option listing.
  std::string Usage() const;
  // The option listing alone.
  std::string Defaults() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string kind;           // placeholder when the usage names none
    std::string default_text;   // as shown in the listing
    bool show_default = false;  // the default differs from the zero value
    bool is_bool = false;
    std::function<bool(std::string_view)> set;           // false: the value is malformed
    std::function<base::Status(std::string_view)> func;  // set instead, for Func
  };

  void Define(Flag flag);
  // Parses one option at args[*i]. Returns false when parsing stops; *status
  // is then set when the program is to end.
  bool ParseOne(const std::vector<std::string>& args, size_t* i, std::optional<int>* status);
  void Fail(const std::string& message);

  std::string name_;
  std::ostream* output_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> args_;
};

}  // namespace trel::cli::flagset

#endif  // TREL_CLI_FLAGSET_FLAGSET_H_
