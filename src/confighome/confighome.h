// The configuration home: where the per-user configuration tree lies, the
// path of every file in it, and the process-wide context state.
//
// The home and base directories are resolved once per process, on first use
// of any accessor (thread-safe); later environment changes have no effect.
// The context state is changed only during start-up on the main thread
// (SetCurrent) and only read afterwards.
#ifndef TREL_CONFIGHOME_CONFIGHOME_H_
#define TREL_CONFIGHOME_CONFIGHOME_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/result.h"

namespace trel::confighome {

// One named context: an authority and a profile.
struct Context {
  std::string name;       // the registry key; not serialised
  std::string profile;    // "profile"
  std::string authority;  // "authority"
  std::map<std::string, base::Json> config;  // in memory only

  // Checks the record. Errors (each followed by
  // "; check your $TRELPATH/contexts.json file"): "context cannot be nil",
  // "context cannot have an empty authority value", "context cannot have an
  // empty profile value". A null context is checked by ValidateContext.
  base::Status Validate() const;

  std::string Path() const;                 // BASE/authorities/<authority>
  std::string ProfilePath() const;          // BASE/profiles/<profile>
  std::string DefaultsFile() const;         // Path()/config/defaults.json
  std::string ProfileDefaultsFile() const;  // ProfilePath()/config/defaults.json

  // Fills `config` from the two defaults files. No registry source exists in
  // this system, so nothing reaches this; it fails with the read or parse
  // error of the first unreadable file other than a missing one.
  base::Status Load();
};

// Validate for a possibly null context.
base::Status ValidateContext(const Context* ctx);

using ContextMap = std::map<std::string, std::shared_ptr<Context>>;

// The process-wide context state.
class CtxState {
 public:
  CtxState() = default;
  // A state whose registry holds `contexts`; no context is current.
  explicit CtxState(ContextMap contexts) : contexts_(std::move(contexts)) {}

  // Makes the named context current; an unknown name leaves no current
  // context and fails with "could not load context '<name>'". A context
  // with an empty configuration is loaded; it stays current when that fails.
  base::Status SetCurrent(const std::string& name);

  const Context* current() const { return current_.get(); }
  const ContextMap& contexts() const { return contexts_; }

 private:
  std::shared_ptr<Context> current_;
  ContextMap contexts_;
  std::optional<std::map<std::string, base::Json>> config_;
};

// The process-wide instance.
CtxState& State();

// Path accessors; they never fail. When no home directory can be found, the
// base directory is empty and the paths are relative (see InitError).
std::string Path();                // base dir, or base/authorities/<authority>
std::string IdentityPath();        // Path()/identity
std::string IdentityFile();        // Path()/config/identity.json
std::string DefaultsFile();        // Path()/config/defaults.json
std::string CurrentContextFile();  // base/current-context.json
std::string BaseDir();
std::string HomeDir();

// The error recorded while resolving the home directory ("error obtaining
// home directory, please define environment variable HOME"), if any.
std::optional<base::Error> InitError();

// Test-only: returns the configuration home to its state at process start
// (directories unresolved, no recorded error, an empty context state), so
// that the next accessor reads HOME and TRELPATH again. When `user_home` is
// given, it stands in for the user database's home directory of the current
// user (empty: the lookup fails). Not thread-safe; never called by programs.
void ResetForTesting(std::optional<std::string> user_home = std::nullopt);

}  // namespace trel::confighome

#endif  // TREL_CONFIGHOME_CONFIGHOME_H_
