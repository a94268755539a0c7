/*
 * Registers the host with the registration server and removes it again. Both actions refuse an
 * empty host ID, build the same per-host path, resolve it against the identity client's base URL
 * and leave sending and judging the status to mkRequest. Registering checks its flags before it
 * loads the client, so a bad flag costs no request.
 */
#include <fmt/format.h>

#include <algorithm>

#include "base/path.h"
#include "base/url.h"
#include "ctl/commands.h"
#include "ctl/request.h"
#include "errs/errs.h"

namespace trel::ctl {

namespace {

std::string HostPath(const std::string& host_id) {
  return base::JoinPath({apiPrefix, base::api::kHosts, host_id});
}

}  // namespace

// The pointer is allocated once and never freed, so the returned reference stays valid even while
// other statics are destroyed at exit.
const std::shared_ptr<const cli::StringFlag>& HostIDFlag() {
  static const auto* flag =
      new std::shared_ptr<const cli::StringFlag>(std::make_shared<const cli::StringFlag>(
          cli::FlagInfo{.name = "host-id", .usage = "The `UUID` of the target host."}));
  return *flag;
}

base::Status registerAction(cli::Context& ctx, const Runtime& rt) {
  const std::string host_id = ctx.GlobalString(HostIDFlag()->name());
  const std::string hostname = ctx.String("hostname");
  const std::string bastion = ctx.String("bastion");
  const bool is_bastion = ctx.Bool("is-bastion");
  const std::vector<std::string> tags = ctx.StringSlice("tag");

  if (host_id.empty()) {
    return base::Error("missing host-id (none specified or found in certificate)");
  }
  if (hostname.empty()) {
    return base::Error(fmt::format("'{} {}' requires the '--{}' flag", ctx.HelpName(),
                                   ctx.CommandName(), "hostname"));
  }
  // With no tags this only warns and registration goes on; a malformed tag ends the action here.
  TREL_RETURN_IF_ERROR(validateTags(ctx, tags));

  auto client = rt.LoadClient();
  if (!client.ok()) return base::Error::Wrap("error loading identity client", client.error());

  base::Url ref;
  ref.path = HostPath(host_id);
  base::Url u = (*client)->ResolveReference(ref);
  base::QueryParams query{{"hostname", hostname}};
  // Optional values are left out of the query when unset, so a host that is no bastion sends no
  // "is-bastion" rather than "false".
  if (!bastion.empty()) query.emplace_back("bastion", bastion);
  if (is_bastion) query.emplace_back("is-bastion", "true");
  // Tags env=prod and role=db travel as the one value "env=prod,role=db"; a comma inside a tag
  // would split it, hence the check in validateTags.
  if (!tags.empty()) query.emplace_back("tags", fmt::format("{}", fmt::join(tags, ",")));
  u.raw_query = base::EncodeQuery(std::move(query));

  TREL_RETURN_IF_ERROR(mkRequest(**client, "PUT", u.ToString(), "", rt.identity));
  ctx.out() << fmt::format("Host {} has been registered.\n", hostname);
  return base::Status::Ok();
}

base::Status validateTags(cli::Context& ctx, const std::vector<std::string>& tags) {
  if (tags.empty()) {
    ctx.out() << "warning: No 'tags' have been selected. You will need to set tags in the Admin "
                 "UI to make this host accessible to SSH users.\n";
    return base::Status::Ok();
  }
  for (const std::string& tag : tags) {
    // Exactly one '=' with text on both sides: "env=prod" passes, while "env", "=prod", "env=",
    // "a=b=c" and the empty string fail.
    const bool bad = tag.find(',') != std::string::npos || tag.starts_with('=') ||
                     tag.ends_with('=') || std::count(tag.begin(), tag.end(), '=') != 1;
    if (bad) return errs::InvalidFlagValue("tag", tag, "");
  }
  return base::Status::Ok();
}

base::Status unregisterAction(cli::Context& ctx, const Runtime& rt) {
  const std::string host_id = ctx.GlobalString(HostIDFlag()->name());
  if (host_id.empty()) return base::Error("missing host-id");

  auto client = rt.LoadClient();
  if (!client.ok()) return base::Error::Wrap("error loading identity client", client.error());

  base::Url ref;
  ref.path = HostPath(host_id);
  return mkRequest(**client, "DELETE", (*client)->ResolveReference(ref).ToString(), "",
                   rt.identity);
}

}  // namespace trel::ctl
