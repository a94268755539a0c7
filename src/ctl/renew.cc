#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/file.h"
#include "ctl/commands.h"
#include "identity/certificate_check.h"
#include "statefile/check.h"
#include "statefile/state.h"
#include "identity/server_renewer.h"
#include "identity/validity.h"

namespace trel::ctl {

namespace {

// The process ID of the running daemon that renews the certificate itself,
// as its state file `path` says; none when no such daemon runs (no file,
// an unreadable one, a daemon gone or run with -no-renew).
std::optional<int64_t> RenewingDaemon(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path, base::kConfigFileLimit);
  if (!text.ok()) return std::nullopt;
  base::Result<statefile::DaemonState> state = statefile::DecodeState(*text);
  if (!state.ok() || !statefile::ValidateState(*state).ok()) return std::nullopt;
  // A daemon that does not say renews: it had no way not to.
  if (state->renew == false) return std::nullopt;
  if (!statefile::ProcessRunning(state->pid, statefile::kDaemonComm)) return std::nullopt;
  return state->pid;
}

}  // namespace

base::Status renewAction(cli::Context& ctx, const Runtime& rt) {
  const auto now = rt.now();
  if (ctx.Bool("unless-daemon-renews")) {
    if (const std::optional<int64_t> pid = RenewingDaemon(ctx.String("state-file"))) {
      ctx.out() << fmt::format(
          "Certificate not renewed: trel-ssh-metadata (pid {}) runs and renews it.\n", *pid);
      return base::Status::Ok();
    }
  }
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
  // The certificate being replaced, for the warning below; a renewal does
  // not need it.
  auto replaced = identity::ReadDefaultCertificate(rt.identity);
  auto renewed = rt.Renew(now);
  if (!renewed.ok())
    return base::Error::Wrap("error renewing identity certificate", renewed.error());
  ctx.out() << fmt::format("Certificate renewed, valid until {}.\n",
                           identity::FormatRfc3339(renewed->not_after));
  if (replaced.ok()) {
    if (std::string warning =
            identity::EarlierEndWarning(replaced->validity.not_after, renewed->not_after);
        !warning.empty()) {
      ctx.err() << "warning: " << warning << "\n";
    }
  }
  return base::Status::Ok();
}

}  // namespace trel::ctl
