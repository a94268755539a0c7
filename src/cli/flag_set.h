// The options of one application level or command, with their values for
// one parse.
//
// Not thread-safe; one FlagSet lives for one run of an application.
#ifndef TREL_CLI_FLAG_SET_H_
#define TREL_CLI_FLAG_SET_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cli/flag.h"

namespace trel::cli {

using FlagList = std::vector<std::shared_ptr<const Flag>>;

class FlagSet {
 public:
  // Every option starts at its default. When two definitions share a name,
  // the first one keeps it.
  explicit FlagSet(FlagList flags);

  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const FlagList& flags() const { return flags_; }

  // The definition known under `name` (its name or an alias), or nullptr.
  const Flag* Lookup(std::string_view name) const;
  // The current value of the option, or nullptr when there is none.
  const Value* Find(std::string_view name) const;

  // Whether the option was given (on the command line, through Set or from
  // its environment variables).
  bool IsSet(std::string_view name) const;

  // Applies one occurrence of the option and marks it given. Errors: "no such
  // flag -<name>", or the value's own error.
  base::Status Set(std::string_view name, std::string_view text);

  // For every option not given whose environment variables include a
  // non-empty one (the first wins), applies that variable's value. `getenv`
  // returns nullptr for an unset variable. Error: "could not parse <quoted
  // value> as value for flag <name>: <reason>".
  base::Status ApplyEnvironment(const std::function<const char*(const char*)>& getenv);

 private:
  struct Entry {
    std::unique_ptr<Value> value;
    bool set = false;
  };
  Entry* FindEntry(std::string_view name);
  const Entry* FindEntry(std::string_view name) const;

  FlagList flags_;
  std::vector<Entry> entries_;                        // parallel to flags_
  std::map<std::string, size_t, std::less<>> index_;  // any name -> entry
};

}  // namespace trel::cli

#endif  // TREL_CLI_FLAG_SET_H_
