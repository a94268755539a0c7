/*
 * Gathers one Observation from the state file, the process check and the certificate, then has it
 * judged and printed. ReadState has to run before ReadCertificate, which takes the certificate's
 * path and recorded expiry from the decoded state when there is one. Neither helper returns an
 * error: a failure goes into a field of the Observation, so a report is still printed. A bad
 * threshold ends the action before any file is read.
 */
#include "ctl/status.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "base/file.h"
#include "cli/flag_kinds.h"
#include "errs/errs.h"
#include "statefile/certificate.h"
#include "statefile/check.h"
#include "statefile/report.h"
#include "statefile/state.h"
#include "identity/identity.h"

namespace trel::ctl {

namespace {

using cli::FlagInfo;

// A threshold option's value (an integer option, parsed already), at least
// `min`.
base::Result<int> Threshold(cli::Context& ctx, const char* name, int min) {
  const auto* value = dynamic_cast<const cli::IntValue*>(ctx.flags().Find(name));
  // An option that is not found, or is not an integer one, becomes -1, which is below every
  // minimum used here and so is rejected below.
  const int64_t v = value != nullptr ? value->value() : -1;
  // The upper bound also keeps the cast to int lossless: 1000000 passes, 1000001 is an error.
  if (v < min || v > 1000000) return errs::InvalidFlagValue(name, std::to_string(v), "");
  return static_cast<int>(v);
}

void ReadState(statefile::Observation* o, const StatusRuntime& rt) {
  base::Result<std::string> text = base::ReadFile(o->state_file, base::kConfigFileLimit);
  if (!text.ok()) {
    // A file that does not exist is recorded apart from one that exists but cannot be read.
    if (text.error().sys_errno() == ENOENT) {
      o->state_missing = true;
    } else {
      o->state_error = text.error();
    }
    return;
  }
  base::Result<statefile::DaemonState> state = statefile::DecodeState(*text);
  // A decoding error and a failed validation share one path, so both get the "error parsing"
  // prefix.
  base::Status valid = state.ok() ? statefile::ValidateState(*state) : base::Status(state.error());
  if (!valid.ok()) {
    o->state_error = base::Error::Wrap("error parsing " + o->state_file, valid.error());
    return;
  }
  // Set only after validation, so code that finds a state present can rely on its values having
  // passed.
  o->state = std::move(*state);
  // The lookup index the daemon names, looked at now: its age is news the
  // daemon's last record cannot tell.
  if (o->state->nss_file) o->index = statefile::ReadIndexFile(*o->state->nss_file);
  // An empty hook, the default, means looking the pid up in the real process table.
  o->daemon_running = rt.daemon_running
                          ? rt.daemon_running(o->state->pid)
                          : statefile::ProcessRunning(o->state->pid, statefile::kDaemonComm);
}

void ReadCertificate(statefile::Observation* o, const identity::Paths& paths) {
  if (o->state && o->state->certificate) {
    o->certificate = *o->state->certificate;
  } else {
    // Also reached when the state file was missing or rejected, since o->state is empty then.
    base::Result<identity::Identity> id = identity::LoadDefaultIdentity(paths);
    if (!id.ok()) {
      o->certificate_error = id.error();
      return;
    }
    o->certificate = id->certificate;
  }
  // Read here, not taken from the state file: a certificate that is gone or
  // broken is news the daemon's last record cannot tell.
  statefile::TakeCertificateReading(
      o, statefile::CertificateNotAfter(o->certificate),
      o->state ? o->state->certificate_not_after : std::optional<statefile::Time>());
}

}  // namespace

cli::FlagList StatusFlags() {
  return {
      std::make_shared<cli::StringFlag>(
          FlagInfo{.name = "state-file", .usage = "The `path` of the daemon's state file."},
          statefile::kDefaultStateFile),
      std::make_shared<cli::BoolFlag>(
          FlagInfo{.name = "json", .usage = "Print one JSON object instead of the summary."}),
      std::make_shared<cli::IntFlag>(
          FlagInfo{.name = "warn-days",
                   .usage = "Warn when the identity certificate expires within `days`."},
          14),
      std::make_shared<cli::IntFlag>(
          FlagInfo{.name = "stale-periods",
                   .usage = "Warn when no sync succeeded for more than `n` sync periods."},
          3),
      std::make_shared<cli::IntFlag>(
          FlagInfo{.name = "critical-hours",
                   .usage = "Critical when no sync succeeded for `hours`."},
          24),
  };
}

base::Status statusAction(cli::Context& ctx, const StatusRuntime& rt) {
  statefile::Thresholds thresholds;
  TREL_ASSIGN_OR_RETURN(thresholds.warn_days, Threshold(ctx, "warn-days", 0));
  TREL_ASSIGN_OR_RETURN(thresholds.stale_periods, Threshold(ctx, "stale-periods", 1));
  TREL_ASSIGN_OR_RETURN(thresholds.critical_hours, Threshold(ctx, "critical-hours", 1));

  statefile::Observation o;
  o.state_file = ctx.String("state-file");
  ReadState(&o, rt);
  ReadCertificate(&o, rt.identity);

  // Cut to whole seconds once and used for both verdict and output, so the two cannot disagree
  // about the time.
  const statefile::Time now = std::chrono::floor<std::chrono::seconds>(rt.now());
  const statefile::Verdict verdict = statefile::Evaluate(o, thresholds, now);
  ctx.out() << (ctx.Bool("json") ? statefile::RenderJson(o, verdict, now)
                                 : statefile::RenderText(o, verdict, now));
  ctx.out().flush();
  // The level's numeric value is the exit status, so renumbering the levels changes what
  // monitoring sees.
  ctx.SetExitStatus(static_cast<int>(verdict.level));
  return base::Status::Ok();
}

}  // namespace trel::ctl
