/*
 * Turns the outcome of each sync into what an administrator can look up: a state file and a
 * one-line status. OnSync updates the state held in memory, rereads the certificate, has Publish
 * write the file and sends the status line last. Fields that an outcome does not touch keep their
 * earlier values, so the file still tells of the last good sync after a failure. Nothing here
 * takes a lock.
 */
#include "programs/trel-ssh-metadata/reporter.h"

#include <ctime>

#include <fmt/format.h>

#include "base/count_text.h"
#include "base/file.h"
#include "base/path.h"
#include "statefile/certificate.h"
#include "identity/identity.h"

namespace trel::metadata_daemon {

namespace {

std::string ClockTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Rounds down, so 12:00:05.9 is recorded as 12:00:05 and never as a later second.
statefile::Time Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}

}  // namespace

std::string StatusLine(const SyncOutcome& o) {
  if (!o.status.ok()) {
    return fmt::format("last sync failed at {}: {}", ClockTime(o.ended), o.status.error().Text());
  }
  // After an unmodified sync these are the counts of the last full one, which userSyncer copies
  // into the stats.
  return fmt::format("synced {}, {}, {} at {}", base::CountOf(o.stats.users, "user"),
                     base::CountOf(o.stats.sudoers, "sudoer"),
                     base::CountOf(o.stats.groups, "group"), ClockTime(o.ended));
}

// `status` and `log` are called without a test for being set, so both must be callable.
Reporter::Reporter(statefile::DaemonState state, std::string state_file, base::TempFiles* temps,
                   StatusFunc status, LogFunc log)
    : state_(std::move(state)),
      state_file_(std::move(state_file)),
      temps_(temps),
      status_(std::move(status)),
      log_(std::move(log)) {}

void Reporter::Publish() {
  if (state_file_.empty()) return;
  // Done before every write, so a directory removed while the daemon runs is made again.
  base::Status s = base::MkdirAll(base::DirName(state_file_), 0755);
  if (s.ok())
    s = base::WriteFileAtomic(state_file_, statefile::EncodeState(state_) + "\n", 0644, temps_);
  if (s.ok()) {
    last_write_error_.clear();
    return;
  }
  const std::string text = s.error().Text();
  // Compares with the last text only: failures A, A, B, A log three lines, and a success in
  // between makes the same text count as new.
  if (text != last_write_error_) log_(base::LogLevel::kError, "error writing state file: " + text);
  last_write_error_ = text;
}

void Reporter::ReadCertificate() {
  base::Result<identity::Identity> id = identity::LoadDefaultIdentity(identity_);
  // Returning here keeps the path and expiry recorded earlier.
  if (!id.ok() || id->certificate.empty()) return;  // the sync reports what is wrong
  state_.certificate = id->certificate;
  base::Result<statefile::Time> not_after = statefile::CertificateNotAfter(id->certificate);
  // An expiry that cannot be read is cleared, as the old one may belong to a certificate since
  // replaced.
  state_.certificate_not_after =
      not_after.ok() ? std::optional<statefile::Time>(*not_after) : std::nullopt;
}

void Reporter::OnSync(const SyncOutcome& o) {
  state_.host_id = o.host_id;
  // The server is empty while no client has been loaded; the one known before is then kept.
  if (!o.server.empty()) state_.server = o.server;
  state_.last_attempt = Seconds(o.ended);
  if (o.status.ok()) {
    state_.last_success = Seconds(o.ended);
    state_.last_error.reset();
    state_.users = o.stats.users;
    state_.sudoers = o.stats.sudoers;
    state_.groups = o.stats.groups;
    state_.changed = o.stats.changed;
    // Both lists answered 304 to conditional requests: a successful sync
    // that read nothing.
    state_.not_modified = o.stats.not_modified;
  } else {
    // The last success, the counts and both change flags stay as the last good sync left them.
    state_.last_error = o.status.error().Text();
  }
  // Must precede Publish, or the file would show the certificate as of the previous sync.
  ReadCertificate();
  Publish();
  status_(StatusLine(o));
}

}  // namespace trel::metadata_daemon
