/*
 * Reports the opening or closing of a PAM session to the server, with the session's data in the
 * query string. PAM variables and local ID files are read first, then the identity client resolves
 * the URL and sends the request. Failures up to loading the client are returned; a failed request
 * is only logged and the action still succeeds. Both logging paths first call Claim on the
 * deadline, if there is one, so that a failure it has already logged is not logged again.
 */
#include <fmt/format.h>

#include "base/ascii.h"
#include "base/file.h"
#include "base/path.h"
#include "base/syslog.h"
#include "base/url.h"
#include "commands/commands.h"
#include "commands/deadline.h"
#include "commands/request.h"

namespace trel::commands {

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
    // Unlike an open, a close goes on without a host ID and then sends an empty "host" value.
    method = "DELETE";
  } else {
    // Any other PAM_TYPE succeeds with nothing sent, but only after the PAM_USER check above has
    // passed.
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
  // Besides adding "remote_user", a non-empty PAM_RUSER switches the request to the substitute
  // path below.
  const std::string ruser = rt.getenv("PAM_RUSER");
  if (!tty.empty()) query.emplace_back("tty", tty);
  if (!rhost.empty()) query.emplace_back("remote_host", rhost);
  if (!ruser.empty()) query.emplace_back("remote_user", ruser);

  // The plain report is a reference relative to the server's base URL.
  const std::string path =
      ruser.empty() ? std::string(base::api::kSessions)
                    : base::JoinPath({apiPrefix, base::api::kSessions, base::api::kSubstitute});

  auto client = rt.load_client();
  if (!client.ok()) return base::Error::Wrap("error loading identity client", client.error());
  base::Url ref;
  ref.path = path;
  ref.raw_query = base::EncodeQuery(std::move(query));
  const base::Url u = (*client)->ResolveReference(ref);

  // Without a system logger the report's failure goes to the standard logger.
  const std::unique_ptr<base::SyslogWriter> syslog = DialReportLog(rt.paths.syslog);

  (*client)->SetTimeout(kSessionTimeout);
  // The timeout has to be set before this call for it to bound the request.
  base::Status sent = mkRequest(**client, method, u.ToString(), "");
  // A deadline that fired has logged the failure and is ending the process.
  if (!sent.ok() && (rt.deadline == nullptr || rt.deadline->Claim())) {
    const std::string message =
        base::Error::Wrap(fmt::format("error reporting session for user {}", user), sent.error())
            .Text();
    LogFailedReport(message, syslog.get(), rt.fallback_logger);
  }
  return base::Status::Ok();
}

void LogSessionError(const base::Error& error, const Runtime& rt) {
  // A failed Claim means the deadline has taken over the reporting; without a deadline the error
  // is always passed on.
  if (rt.deadline != nullptr && !rt.deadline->Claim()) return;
  if (const std::unique_ptr<base::SyslogWriter> syslog = DialReportLog(rt.paths.syslog)) {
    (void)syslog->Err(error.Text());  // standard error has it whatever happens here
  }
}

}  // namespace trel::commands
