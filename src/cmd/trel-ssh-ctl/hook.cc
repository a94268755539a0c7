#include <fmt/format.h>
#include <stdlib.h>

#include "base/quote.h"
#include "base/url.h"
#include "base/uuid.h"
#include "cmd/trel-ssh-ctl/app.h"
#include "commands/commands.h"
#include "confighome/confighome.h"
#include "identity/identity.h"
#include "pemutil/certificate.h"

namespace trel::ssh_ctl {

namespace {

// Replaces the host-id option with the canonical text of `text`.
base::Status SetHostID(cli::Context& ctx, std::string_view text) {
  auto id = base::Uuid::Parse(text);
  if (!id.ok()) return id.error();
  return ctx.GlobalSet(commands::HostIDFlag()->name(), id->ToString());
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

  const std::string& flag = commands::HostIDFlag()->name();
  if (ctx.GlobalIsSet(flag)) return SetHostID(ctx, ctx.GlobalString(flag));

  auto id = identity::LoadDefaultIdentity();
  if (!id.ok()) return id.error();
  TREL_RETURN_IF_ERROR(id->Validate());
  auto bundle = pemutil::ReadCertificateBundle(id->certificate);
  if (!bundle.ok()) return bundle.error();
  // A certificate without URI names leaves the host ID to the commands,
  // which report it missing.
  const std::vector<std::string> uris = bundle->front().UriNames();
  if (uris.empty()) return base::Status::Ok();
  return SetHostID(ctx, uris.front());
}

}  // namespace trel::ssh_ctl
