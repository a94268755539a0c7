/*
 * Turns the global options into the state a command runs with: the proxy goes to the process
 * environment, the context to the configuration home, and the host ID back into its own option in
 * canonical form. The functions share the `ctx` they are given and hand failures back as a Status.
 * HomeIdentityPaths has to come after selectContext, or loadHostID would read the identity of the
 * previous context.
 */
#include <fmt/format.h>
#include <stdlib.h>

#include "base/quote.h"
#include "base/url.h"
#include "base/uuid.h"
#include "programs/trel-ssh-ctl/app.h"
#include "ctl/commands.h"
#include "confighome/confighome.h"
#include "identity/identity.h"
#include "crypto/pem/certificate.h"

namespace trel::ssh_ctl {

namespace {

// Replaces the host-id option with the canonical text of `text`.
base::Status SetHostID(cli::Context& ctx, std::string_view text) {
  // A text that does not parse returns here, before the option is touched.
  TREL_ASSIGN_OR_RETURN(const base::Uuid id, base::Uuid::Parse(text));
  return ctx.GlobalSet(ctl::HostIDFlag()->name(), id.ToString());
}

}  // namespace

base::Status setupEnvironment(cli::Context& ctx) {
  const std::string proxy = ctx.GlobalString("proxy");
  // Without the option, an HTTPS_PROXY inherited from the caller stays in force.
  if (proxy.empty()) return base::Status::Ok();
  // The parse is only a check: the text is exported as given, and a bad one leaves the environment
  // unchanged.
  if (auto parsed = base::Url::Parse(proxy); !parsed.ok()) {
    return base::Error::Wrap(fmt::format("error parsing flag --{}={}", "proxy", base::Quote(proxy)),
                             parsed.error());
  }
  // The identity client's transport takes its proxy from the environment.
  (void)::setenv("HTTPS_PROXY", proxy.c_str(), 1);
  return base::Status::Ok();
}

identity::Paths HomeIdentityPaths() {
  return identity::Paths{.identity_dir = confighome::IdentityPath(),
                         .identity_file = confighome::IdentityFile(),
                         .defaults_file = confighome::DefaultsFile()};
}

base::Status selectContext(cli::Context& ctx) {
  const std::string name = ctx.GlobalString("context");
  return name.empty() ? base::Status::Ok() : confighome::State().SetCurrent(name);
}

base::Status loadHostID(cli::Context& ctx, const identity::Paths& paths) {
  const std::string& flag = ctl::HostIDFlag()->name();
  // Being set is what counts, not being non-empty: a set option never falls back to the
  // certificate, and no identity file is read.
  if (ctx.GlobalIsSet(flag)) return SetHostID(ctx, ctx.GlobalString(flag));

  TREL_ASSIGN_OR_RETURN(const identity::Identity id, identity::LoadDefaultIdentity(paths));
  TREL_RETURN_IF_ERROR(id.Validate());
  TREL_ASSIGN_OR_RETURN(const std::vector<crypto::pem::Certificate> bundle,
                        crypto::pem::ReadCertificateBundle(id.certificate));
  TREL_ASSIGN_OR_RETURN(const std::optional<base::Uuid> host_id, crypto::pem::HostUuid(bundle));
  // A certificate without URI names leaves the host ID to the commands,
  // which report it missing.
  if (!host_id) return base::Status::Ok();
  return ctx.GlobalSet(flag, host_id->ToString());
}

}  // namespace trel::ssh_ctl
