// The `check` command of trel-ssh-ctl: checks the configuration home the way
// `sshd -t` checks sshd's configuration, before the daemon or a login finds
// out the hard way.
//
// It reads defaults.json and identity.json of the configuration home (the
// current context's, as every command finds it), then every file they name,
// and prints one line per check on the context's output:
//
//   OK    <check>: <what was found>
//   FAIL  <check>: <what is wrong>
//         fix: <what to do>
//   SKIP  <check>: needs <the check it depends on>
//
// The checks, in this order: "defaults.json" (readable, a server URL and a
// root file named), "root certificates" (the root file), "identity.json"
// (readable, type mTLS, both files named), "certificate" (the crt file),
// "private key" (the key file), "key pair" (the key is the certificate's),
// "host ID" (the certificate's first URI is a host ID, and the one given
// with --host-id when given), "validity" (valid now), "chain" (the
// certificate chains to the root of defaults.json), "renewal path" (crt is
// the file a renewal replaces), "server" (one request with the host's
// identity, see ProbeServer; "SKIP  server: not asked (--offline)" with
// --offline). Each line names the file it judged. Every file must be
// readable and owned by root or by the user running the command, and
// writable by nobody else; the private key must be readable by nobody else
// either. Then "all 11 checks passed", or "<k> failed, <s> skipped of 11".
//
// The exit status, set through the context, is 0 when no check failed (a
// skipped one waits for a failed one, or for --offline) and 1 otherwise.
// The action returns an error only for a --host-id that is not a UUID
// (base::Uuid::Parse's error).
#ifndef TREL_CTL_CHECK_H_
#define TREL_CTL_CHECK_H_

#include <sys/types.h>

#include <chrono>
#include <functional>

#include "base/result.h"
#include "cli/context.h"
#include "cli/flag.h"
#include "identity/identity.h"

namespace trel::ctl {

// Where `check` meets the world: the identity files of the configuration
// home (filled in by the program), the real clock and effective user by
// default.
struct CheckRuntime {
  identity::Paths identity;
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  std::function<uid_t()> euid;  // null: geteuid(2)
};

// The options: --offline.
cli::FlagList CheckFlags();

base::Status checkAction(cli::Context& ctx, const CheckRuntime& rt = CheckRuntime());

}  // namespace trel::ctl

#endif  // TREL_CTL_CHECK_H_
