// The trel-ssh-ctl application: its description for the command-line
// framework, the start-up hook, and the run of one command line.
#ifndef TREL_PROGRAMS_TREL_SSH_CTL_APP_H_
#define TREL_PROGRAMS_TREL_SSH_CTL_APP_H_

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "cli/app.h"
#include "cli/context.h"
#include "ctl/commands.h"
#include "identity/identity.h"

namespace trel::ssh_ctl {

// The identity files of the configuration home, as its current context
// places them: <home>/identity, <home>/config/identity.json and
// <home>/config/defaults.json.
identity::Paths HomeIdentityPaths();

// The application: global options host-id, context and proxy; commands
// register, unregister, session, status, renew and check; the hook runs
// setupEnvironment, then loadHostID, except for `status` (which reads what it
// needs itself and judges what it cannot read) and `check` (only the context
// option applies first: it judges the identity files itself). For `session` the hook first arms the
// deadline of the whole run (ctl::SessionDeadline, kSessionTimeout),
// which the application owns, and an error of the hook or of the action is
// also sent to the system log (ctl::LogSessionError). The commands
// meet the world through `runtime` (a seam for tests). The version text is
// read from the configuration home now; --version prints
// confighome::PrintVersion's.
//
// The identity files are those `identity_paths` gives once the hook has
// made the context option current (for `status`, which takes no context,
// at the hook's start); every command is handed that one value.
cli::App NewApp(const ctl::Runtime& runtime = ctl::Runtime(),
                std::function<identity::Paths()> identity_paths = HomeIdentityPaths);

// Exports the proxy option as HTTPS_PROXY. Error: "error parsing flag
// --proxy=<quoted value>: <URL parser error>".
base::Status setupEnvironment(cli::Context& ctx);

// Makes the context option current, when given. Errors: SetCurrent's.
base::Status selectContext(cli::Context& ctx);

// Leaves the host-id option empty or canonical: the given value parsed as a
// UUID, or else the first URI name of the certificate of the identity at
// `paths`. Errors of the UUID parser, LoadDefaultIdentity, Validate and
// ReadCertificateBundle, unchanged.
base::Status loadHostID(cli::Context& ctx, const identity::Paths& paths);

// Runs `app` on `args` (program name first), prints a returned error on
// standard error, and gives the exit status: 0, 1 after an error, 3 for an
// unknown help topic.
int RunApp(const cli::App& app, const std::vector<std::string>& args);

// RunApp with the application of NewApp.
int Run(const std::vector<std::string>& args);

}  // namespace trel::ssh_ctl

#endif  // TREL_PROGRAMS_TREL_SSH_CTL_APP_H_
