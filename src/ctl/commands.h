// The commands of trel-ssh-ctl: register and unregister the host in the
// registration server's inventory, report PAM login sessions, and renew the
// host's identity certificate.
//
// Every action takes the framework's context of the running command and
// returns an error for the entry to print, or success. The host ID comes from
// the global option named by HostIDFlag(), already canonical or empty (the
// start-up hook sees to it). What the actions take from the outside world
// (the identity files and client, the PAM environment, kernel files, the
// clock, the system log) comes through a Runtime, so tests can replace it.
#ifndef TREL_CTL_COMMANDS_H_
#define TREL_CTL_COMMANDS_H_

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/api_paths.h"
#include "base/logger.h"
#include "base/result.h"
#include "base/syslog.h"
#include "cli/context.h"
#include "cli/flag.h"
#include "ctl/deadline.h"
#include "identity/client.h"
#include "identity/server_renewer.h"
#include "identity/validity.h"

namespace trel::ctl {

// The path prefix of the registration server's interface.
inline constexpr std::string_view apiPrefix = base::api::kPrefix;

// The global option "host-id": "The `UUID` of the target host."
const std::shared_ptr<const cli::StringFlag>& HostIDFlag();

// Files and sockets the session report reads; the real ones by default.
struct SessionPaths {
  std::string container_marker = "/run/systemd/container";
  std::string run_dir = "/run/trel-ssh";
  std::string container_boot_id = "/run/trel-ssh/boot-id";
  std::string kernel_boot_id = "/proc/sys/kernel/random/boot_id";
  std::string session_id = "/proc/self/sessionid";
  std::string syslog = base::kSyslogPath;
};

// The bound on the session request (connect, TLS, request, answer), and on
// the whole session run (SessionDeadline): a login must never wait on an
// unresponsive server or a blocked local file.
inline constexpr std::chrono::milliseconds kSessionTimeout = std::chrono::seconds(5);

struct Runtime {
  SessionPaths paths;
  // The identity files of the configuration home (the program fills them in
  // once the context is chosen).
  identity::Paths identity;
  // The identity client; null: identity::LoadClient(identity).
  std::function<base::Result<std::unique_ptr<http::Client>>()> load_client;
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  // Renews the identity's certificate (see renewAction); null:
  // identity::RenewDefaultIdentity(identity, now).
  std::function<base::Result<identity::Validity>(identity::TimePoint)> renew;
  // The value of an environment variable, empty when unset.
  std::function<std::string(const char*)> getenv = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  // Where a failed session report goes without a system logger; the
  // standard logger when null.
  base::Logger* fallback_logger = nullptr;
  // The deadline of the whole session run, armed by the caller, or null;
  // the report claims the log from it before logging its failure.
  SessionDeadline* deadline = nullptr;

  // load_client and renew, or the real ones when null.
  base::Result<std::unique_ptr<http::Client>> LoadClient() const;
  base::Result<identity::Validity> Renew(identity::TimePoint now) const;
};

// PUT /1.0/ssh/hosts/<host ID>?bastion=..&hostname=..&is-bastion=true&tags=a=b,c=d
// then "Host <hostname> has been registered." on the context's output.
// Errors, checked in this order: "missing host-id (none specified or found
// in certificate)", "'<help name> <command>' requires the '--hostname'
// flag", validateTags's, "error loading identity client: <cause>",
// mkRequest's.
base::Status registerAction(cli::Context& ctx, const Runtime& rt = Runtime());

// With no tags, prints the warning about missing tags on the context's
// output and succeeds. Otherwise fails for the first tag that contains ",",
// begins or ends with "=", or is not exactly key=value: "invalid value
// '<tag>' for flag '--tag'" ("missing value for flag '--tag'" when empty).
base::Status validateTags(cli::Context& ctx, const std::vector<std::string>& tags);

// DELETE /1.0/ssh/hosts/<host ID>; prints nothing. Errors: "missing
// host-id", "error loading identity client: <cause>", mkRequest's.
base::Status unregisterAction(cli::Context& ctx, const Runtime& rt = Runtime());

// Reports a PAM session opening (PUT) or closing (DELETE), as PAM_TYPE says;
// any other PAM_TYPE does nothing. Errors: "no PAM_USER specified",
// "missing host-id" (opening only), getBootID's, "error reading
// session_id: <cause>", "error loading identity client: <cause>". A failed
// report is not an error: "error reporting session for user <user>:
// <cause>" goes to the system log (severity err, facility kern, tag
// "trel-ssh-ctl"), or to the fallback logger when no logger listens, unless
// rt.deadline has fired and logged instead. The request is bounded by
// kSessionTimeout, and the whole run by the deadline its caller arms.
//
// A report that failed for a cause a retry can cure (no answer: connection,
// TLS, transport, time limit; or status 408, 429, 5xx), or that the deadline
// cut short, is appended to the spool (spool::Append; the directory named by
// TREL_SPOOL_DIR through rt.getenv, else spool::kDefaultDir) with the time
// of the attempt, for the daemon to deliver. The failure's line is followed,
// logged the same way, by "session report for user <user> kept in <file> for
// delivery by trel-ssh-metadata" (then "session spool <file> full: dropped
// the <n> oldest reports" when room had to be made), or by "session report
// for user <user> not kept for later delivery: <cause>" when the spool could
// not take it, or "... not kept for later delivery: the server refused it
// with status <code>" for an answer a retry would not change. Keeping never
// fails the command.
base::Status sessionAction(cli::Context& ctx, const Runtime& rt = Runtime());

// Sends an error that ends `session` (the start-up hook's or sessionAction's,
// which the entry prints on standard error) to the system log as well, with
// its text unchanged, the way a failed report goes there: under PAM,
// pam_exec's "quiet" drops standard error. Nothing is sent when no logger
// listens at rt.paths.syslog (standard error has the text) or once
// rt.deadline has fired (it logged already).
void LogSessionError(const base::Error& error, const Runtime& rt);
// Renews the identity certificate through the registration server
// (identity::RenewDefaultIdentity) and prints "Certificate renewed, valid
// until <RFC 3339 not-after>." With the command's option "if-needed", first
// reads the current certificate and, before its renewal time
// (identity::RenewalTime), prints "Certificate not renewed: renewal is due at
// <RFC 3339 time>." and succeeds without a request. A renewed certificate
// that ends earlier than the one it replaced adds "warning: " then
// identity::EarlierEndWarning on standard error. Errors: "error reading
// identity certificate: <cause>" (if-needed only), "error renewing identity
// certificate: <cause>".
//
// With --unless-daemon-renews, when the state file (--state-file) names a
// running trel-ssh-metadata that renews the certificate itself (its
// "renew" is not false), prints "Certificate not renewed: trel-ssh-metadata
// (pid <pid>) runs and renews it." and succeeds without reading anything
// else: one renewer at a time.
base::Status renewAction(cli::Context& ctx, const Runtime& rt = Runtime());

// The boot ID, untrimmed: the kernel's, or on a container (container_marker
// exists) the one in container_boot_id, first created with a random UUID
// (0400, in run_dir made 0700) when missing. Errors: "error creating
// <run_dir>: <cause>", "error generating container UUID: <cause>", "error
// creating container UUID boot file: <cause>", "error reading boot_id:
// <cause>".
base::Result<std::string> getBootID(const SessionPaths& paths);

// "2024-03-19 01:13:06.5 +0000 UTC": the UTC time with the fraction of the
// second (up to nine digits, trailing zeros dropped, no point when zero).
std::string formatTimestamp(std::chrono::system_clock::time_point t);

}  // namespace trel::ctl

#endif  // TREL_CTL_COMMANDS_H_
