// The configuration home: where the per-user configuration tree lies, the
// path of every file in it, and the process-wide context state.
//
// The base directory is TRELPATH when set; else ~/.trel; but when TRELPATH is
// unset, ~/.trel does not exist and the host's configuration home
// (kSystemHome) is a directory, it is kSystemHome. So on a host set up by
// the package, root (under PAM, under systemd, or at a shell) finds /etc/trel
// without TRELPATH, while anyone with a TRELPATH or a ~/.trel keeps it.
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
#include "cli/context.h"
#include "ui/ui.h"

namespace trel::confighome {

// A configuration map: the JSON object of a defaults file.
using ConfigMap = std::map<std::string, base::Json>;

// One named context: an authority and a profile.
struct Context {
  std::string name;       // the registry key; not serialised
  std::string profile;    // "profile"
  std::string authority;  // "authority"
  ConfigMap config;       // in memory only

  // Checks the record. Errors (each followed by
  // "; check your $TRELPATH/contexts.json file"): "context cannot be nil",
  // "context cannot have an empty authority value", "context cannot have an
  // empty profile value". A null context is checked by ValidateContext.
  base::Status Validate() const;

  std::string Path() const;                 // BASE/authorities/<authority>
  std::string ProfilePath() const;          // BASE/profiles/<profile>
  std::string DefaultsFile() const;         // Path()/config/defaults.json
  std::string ProfileDefaultsFile() const;  // ProfilePath()/config/defaults.json

  // Replaces `config` by the merged objects of DefaultsFile() and then
  // ProfileDefaultsFile() (a profile value wins); a missing file adds
  // nothing. The keys "context", "profile" and "authority" are dropped, each
  // with the line "cannot set '<key>' attribute in config files" on standard
  // error. Errors: the file error of an unreadable file, "error parsing
  // <path>: ..." for one that is not a JSON object; `config` then keeps
  // what the earlier file gave.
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

  // True when a context is current or the registry holds one.
  bool Enabled() const { return current_ != nullptr || !contexts_.empty(); }

  // Reads the vintage configuration from `path` (empty: DefaultsFile()). A
  // missing file leaves it as it was. Otherwise it is replaced by the file's
  // JSON object. Errors: the file error of an unreadable file; "error
  // parsing <path>: ..." (the configuration is then already replaced, and
  // empty).
  base::Status LoadVintage(const std::string& path);

  // The configuration in force: the current context's, or else, while the
  // registry is empty, the vintage configuration (nullptr while no vintage
  // file was read; callers treat that as empty). The pointer stays valid
  // until the state changes. Error: "cannot get context configuration; no
  // current context set" when contexts exist but none is current.
  base::Result<const ConfigMap*> GetConfig() const;
  // The vintage configuration; nullopt until a vintage file was read.
  const std::optional<ConfigMap>& vintage_config() const { return config_; }

  // Lets the user choose a context (the only one is taken without asking and
  // shown as "✔ Context: <name>"), makes it current and saves the choice.
  // Errors: the prompt's (for example "error running prompt: ^C", or "error
  // allocating terminal: ..." without a terminal), SetCurrent's and
  // SaveCurrent's. `io` says where the prompt finds its terminal.
  base::Status PromptContext(const ui::PromptIo& io = {});

  // Writes {"context":"<name>"} to CurrentContextFile() (mode 0644 when
  // created). Errors: "context '<name>' not found" for a name not in the
  // registry (nothing written); the file error of a failed write.
  base::Status SaveCurrent(const std::string& name) const;

  // Fills the running command's options that were not given from the
  // configuration in force (GetConfig; its error is returned): for each
  // option not carrying TREL_IGNORE_ENV_VAR, the first of its names that
  // is set ends the search; else the first name found as a key sets the
  // option to the key's value in ConfigValueText form. A value the option
  // rejects is dropped without a message.
  base::Status Apply(cli::Context& ctx) const;

 private:
  std::shared_ptr<Context> current_;
  ContextMap contexts_;
  std::optional<ConfigMap> config_;
};

// The process-wide instance.
CtxState& State();

// The host's configuration home, where the package's programs look when
// neither TRELPATH nor ~/.trel names another.
inline constexpr char kSystemHome[] = "/etc/trel";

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
// user (empty: the lookup fails). `system_home` stands in for kSystemHome
// (empty, the default: the host has none, so tests do not depend on the
// machine). Not thread-safe; never called by programs.
void ResetForTesting(std::optional<std::string> user_home = std::nullopt,
                     std::string system_home = "");

}  // namespace trel::confighome

#endif  // TREL_CONFIGHOME_CONFIGHOME_H_
