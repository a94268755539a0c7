#include <fmt/format.h>

#include "base/ascii.h"
#include "base/file.h"
#include "base/path.h"
#include "base/syslog.h"
#include "base/url.h"
#include "ctl/commands.h"
#include "ctl/deadline.h"
#include "ctl/request.h"
#include "spool/append.h"
#include "spool/drain.h"

namespace trel::ctl {

namespace {

// The request target: the escaped path with its query.
std::string RequestTarget(const base::Url& u) {
  std::string target = u.EscapedPath();
  if (!u.raw_query.empty()) target += "?" + u.raw_query;
  return target;
}

// Whether a failed report may get through later: no answer at all
// (connection, TLS, transport, time limit) or a status a retry can cure.
bool WorthKeeping(const RequestOutcome& outcome) {
  return outcome.sent && (outcome.status == 0 || spool::Retryable(outcome.status));
}

// Appends the report to the spool; the lines to log about it, after the
// failure's: where it was kept (an administrator reading the failure must not
// believe the login lost; a notice, as nothing is lost), or why it could not
// be, and what room was made (errors: reports are lost).
std::vector<ReportLine> KeepReport(const spool::Record& record, const std::string& dir,
                                   const std::string& user) {
  auto appended = spool::Append(dir, record);
  if (!appended.ok()) {
    return {{.text = fmt::format("session report for user {} not kept for later delivery: {}", user,
                                 appended.error().Text())}};
  }
  std::vector<ReportLine> lines{
      {.severity = base::SyslogSeverity::kNotice,
       .text = fmt::format("session report for user {} kept in {} for delivery by "
                           "trel-ssh-metadata",
                           user, appended->file)}};
  if (appended->dropped != 0) {
    lines.push_back({.text = fmt::format("session spool {} full: dropped the {} oldest reports",
                                         appended->file, appended->dropped)});
  }
  return lines;
}

}  // namespace

base::Status sessionAction(cli::Context& ctx, const Runtime& rt) {
  const std::string host_id = ctx.GlobalString(HostIDFlag()->name());
  const std::string user = rt.getenv("PAM_USER");
  if (user.empty()) return base::Error("no PAM_USER specified");

  const std::string type = rt.getenv("PAM_TYPE");
  std::string method;
  if (type == "open_session") {
    if (host_id.empty()) return base::Error("missing host-id");
    method = "PUT";
  } else if (type == "close_session") {
    method = "DELETE";
  } else {
    return base::Status::Ok();
  }

  auto boot_id = getBootID(rt.paths);
  if (!boot_id.ok()) return boot_id.error();
  auto session_id = base::ReadFile(rt.paths.session_id, base::kSystemFileLimit);
  if (!session_id.ok()) return base::Error::Wrap("error reading session_id", session_id.error());

  base::QueryParams query{
      {"host", host_id},
      {"user", user},
      {"timestamp", formatTimestamp(rt.now())},
      {"boot_id", std::string(base::TrimSpace(*boot_id))},
      {"session_id", *session_id},
  };
  const std::string tty = rt.getenv("PAM_TTY");
  const std::string rhost = rt.getenv("PAM_RHOST");
  const std::string ruser = rt.getenv("PAM_RUSER");
  if (!tty.empty()) query.emplace_back("tty", tty);
  if (!rhost.empty()) query.emplace_back("remote_host", rhost);
  if (!ruser.empty()) query.emplace_back("remote_user", ruser);

  // The plain report is a reference relative to the server's base URL.
  const std::string path =
      ruser.empty() ? std::string(base::api::kSessions)
                    : base::JoinPath({apiPrefix, base::api::kSessions, base::api::kSubstitute});

  auto client = rt.LoadClient();
  if (!client.ok()) return base::Error::Wrap("error loading identity client", client.error());
  base::Url ref;
  ref.path = path;
  ref.raw_query = base::EncodeQuery(std::move(query));
  const base::Url u = (*client)->ResolveReference(ref);

  // A report that does not get through is kept for the daemon to deliver,
  // also when the deadline ends the run before the request does.
  const spool::Record record{.method = method, .path = RequestTarget(u), .first = rt.now()};
  const SessionDeadline::Keep keep = [record, dir = spool::DirFrom(rt.getenv(spool::kDirEnv)),
                                      user] { return KeepReport(record, dir, user); };
  if (rt.deadline != nullptr) rt.deadline->SetKeep(keep);

  (*client)->SetTimeout(kSessionTimeout);
  RequestOutcome outcome;
  base::Status sent = mkRequest(**client, method, u.ToString(), "", rt.identity, &outcome);
  if (sent.ok()) return base::Status::Ok();

  std::vector<ReportLine> kept;
  auto keep_now = [&] {
    if (WorthKeeping(outcome)) {
      kept = keep();
    } else if (outcome.sent) {
      // A refusal a retry would only repeat: said, so that nobody looks for
      // the report in the spool.
      kept = {{.text = fmt::format(
                   "session report for user {} not kept for later delivery: the server refused "
                   "it with status {}",
                   user, outcome.status)}};
    }
  };
  // A deadline that fired has logged the failure, kept the report and is
  // ending the process.
  if (rt.deadline != nullptr && !rt.deadline->Claim(keep_now)) return base::Status::Ok();
  if (rt.deadline == nullptr) keep_now();
  const std::string message =
      base::Error::Wrap(fmt::format("error reporting session for user {}", user), sent.error())
          .Text();
  // Dialled only now: a report that gets through logs nothing. Without a
  // system logger the failure goes to the standard logger.
  const std::unique_ptr<base::SyslogWriter> syslog = DialReportLog(rt.paths.syslog);
  LogFailedReport(message, syslog.get(), rt.fallback_logger);
  for (const ReportLine& line : kept) {
    LogFailedReport(line.text, syslog.get(), rt.fallback_logger, line.severity);
  }
  return base::Status::Ok();
}

void LogSessionError(const base::Error& error, const Runtime& rt) {
  if (rt.deadline != nullptr && !rt.deadline->Claim()) return;
  if (const std::unique_ptr<base::SyslogWriter> syslog = DialReportLog(rt.paths.syslog)) {
    (void)syslog->Err(error.Text());  // standard error has it whatever happens here
  }
}

}  // namespace trel::ctl
