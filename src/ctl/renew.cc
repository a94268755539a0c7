#include <fmt/format.h>

#include "ctl/commands.h"
#include "identity/server_renewer.h"
#include "identity/validity.h"

namespace trel::ctl {

base::Status renewAction(cli::Context& ctx, const Runtime& rt) {
  const auto now = rt.now();
  if (ctx.Bool("if-needed")) {
    auto current = identity::ReadDefaultCertificate(rt.identity);
    if (!current.ok())
      return base::Error::Wrap("error reading identity certificate", current.error());
    const auto due = identity::RenewalTime(current->validity, current->host_id);
    // In whole seconds: a date past 2262 does not fit the clock's nanoseconds.
    if (identity::ToCertTime(now) < due) {
      ctx.out() << fmt::format("Certificate not renewed: renewal is due at {}.\n",
                               identity::FormatRfc3339(due));
      return base::Status::Ok();
    }
  }
  auto renewed = rt.Renew(now);
  if (!renewed.ok())
    return base::Error::Wrap("error renewing identity certificate", renewed.error());
  ctx.out() << fmt::format("Certificate renewed, valid until {}.\n",
                           identity::FormatRfc3339(renewed->not_after));
  return base::Status::Ok();
}

}  // namespace trel::ctl
