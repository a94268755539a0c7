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
  TREL_ASSIGN_OR_RETURN(const base::Uuid id, base::Uuid::Parse(text));
  return ctx.GlobalSet(ctl::HostIDFlag()->name(), id.ToString());
}

}  // namespace

base::Status setupEnvironment(cli::Context& ctx) {
  const std::string proxy = ctx.GlobalString("proxy");
  if (proxy.empty()) return base::Status::Ok();
  if (auto parsed = base::Url::Parse(proxy); !parsed.ok()) {
    return base::Error::Wrap(fmt::format("error parsing flag --{}={}", "proxy", base::Quote(proxy)),
                             parsed.error());
  }
  // The identity client's transport takes its proxy from the environment.
  (void)::setenv("HTTPS_PROXY", proxy.c_str(), 1);
  return base::Status::Ok();
}

base::Status loadHostID(cli::Context& ctx) {
  // The context comes first: the identity is read from the selected one.
  if (const std::string name = ctx.GlobalString("context"); !name.empty()) {
    TREL_RETURN_IF_ERROR(confighome::State().SetCurrent(name));
  }

  const std::string& flag = ctl::HostIDFlag()->name();
  if (ctx.GlobalIsSet(flag)) return SetHostID(ctx, ctx.GlobalString(flag));

  TREL_ASSIGN_OR_RETURN(const identity::Identity id, identity::LoadDefaultIdentity());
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
