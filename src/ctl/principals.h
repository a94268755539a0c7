// The `principals` command of trel-ssh-ctl, for sshd's
// AuthorizedPrincipalsCommand: which principals a certificate must carry to
// log in as a given account.
//
//   AuthorizedPrincipalsCommand /usr/bin/trel-ssh-ctl principals %u
//   AuthorizedPrincipalsCommandUser nobody
//
// The service's certificates name the login name as their principal, so for
// an account the lookup index serves the answer is that name, one line; for
// any other account it is nothing, and sshd then accepts no certificate of
// the service's CA for it. An account is served when the index holds it
// under that name with a UID other than 0, and the host's passwd file does
// not hold the name (an account added there after the last sync is local,
// whatever the index says). The index is read straight from its file with
// the name service module's reader: no network, no configuration home, no
// identity, so an unprivileged user can run it.
#ifndef TREL_CTL_PRINCIPALS_H_
#define TREL_CTL_PRINCIPALS_H_

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/result.h"
#include "cli/context.h"

namespace trel::ctl {

// Where `principals` reads; the real files by default.
struct PrincipalsPaths {
  std::string index;  // empty: $TREL_NSS_FILE (secure_getenv) or nssindex::kDefaultIndexFile
  std::string passwd = "/etc/passwd";
  uid_t owner = 0;  // the one user the index may belong to (a seam for tests run unprivileged)
};

// The principal a certificate must carry to log in as `user`, or nullopt
// when the index does not serve `user`. Errors, for an index that cannot be
// trusted or read (no principal is then accepted):
//   "open <path>: <errno text>", "fstat <path>: <errno text>",
//   "lookup index <path> is not a regular file",
//   "lookup index <path> is not owned by root (uid <n>)" (by `owner`),
//   "lookup index <path> is writable by group or others (mode 0<ooo>)",
//   "mmap <path>: <errno text>", "lookup index <path> is not valid",
// and base::ReadFile's for the passwd file.
base::Result<std::optional<std::string>> PrincipalFor(const std::string& user,
                                                      const PrincipalsPaths& paths = {});

// `trel-ssh-ctl principals USER`: PrincipalFor's answer on the context's
// output, one line, or nothing; exit status 0 either way. An index that
// cannot be trusted or read is an error (exit status 1, nothing printed).
// Errors besides PrincipalFor's: "'<help name> principals' requires exactly
// one argument, the user name".
base::Status principalsAction(cli::Context& ctx, const PrincipalsPaths& paths = {});

}  // namespace trel::ctl

#endif  // TREL_CTL_PRINCIPALS_H_
