#include "cmd/trel-ssh-metadata/daemon.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/temp_files.h"
#include "base/uuid.h"
#include "cli/flagset/flagset.h"
#include "cmd/trel-ssh-metadata/notify.h"
#include "cmd/trel-ssh-metadata/options.h"
#include "cmd/trel-ssh-metadata/reporter.h"
#include "spool/drain.h"
#include "spool/place.h"
#include "sync/cert_renewer.h"
#include "confighome/confighome.h"
#include "confighome/version.h"
#include "health/state.h"
#include "identity/identity.h"
#include "sync/user_syncer.h"

namespace trel::metadata_daemon {

namespace {

// The name the version banner gives the daemon.
constexpr char kProgramName[] = "Varnel Metadata";

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The server of defaults.json as the start-up line shows it; the first sync
// reports what is wrong with the file.
std::string ConfiguredServer() {
  base::Result<std::string> text =
      base::ReadFile(identity::DefaultsFileFunc()(), base::kConfigFileLimit);
  if (!text.ok()) return "not configured";
  base::Result<base::Json> doc = base::ParseJson(*text);
  std::string url;
  if (!doc.ok() || !base::DecodeString(*doc, "ca-url", &url).ok() || url.empty()) {
    return "not configured";
  }
  return url;
}

// Leftovers of replacements of `path` that a killed daemon never finished.
void RemoveStaleTempFiles(const std::string& path, base::Logger& log) {
  base::Result<std::vector<std::string>> removed = base::RemoveStaleTempFiles(path);
  if (!removed.ok()) {
    // A directory that does not exist yet holds nothing stale.
    if (removed.error().sys_errno() != ENOENT) {
      log.Print("error removing stale temporary files: " + removed.error().Text());
    }
    return;
  }
  for (const std::string& file : *removed) log.Print("removed stale temporary file " + file);
}

}  // namespace

int Run(const std::vector<std::string>& argv, const BuildInfo& build) {
  base::Logger& log = base::StdLogger();

  cli::flagset::FlagSet flags(argv.empty() ? "trel-ssh-metadata" : argv[0]);
  Options opts;
  RegisterOptions(flags, &opts);
  std::vector<std::string> args;
  if (!argv.empty()) args.assign(argv.begin() + 1, argv.end());
  if (std::optional<int> status = flags.Parse(args)) return *status;

  if (opts.version) {
    std::fputs(confighome::VersionBanner(kProgramName, build.version, build.release_date).c_str(),
               stdout);
    std::fflush(stdout);
    return 0;
  }

  if (!opts.proxy.empty()) ::setenv("HTTPS_PROXY", opts.proxy.c_str(), 1);

  if (!opts.context.empty()) {
    if (base::Status s = confighome::State().SetCurrent(opts.context); !s.ok()) {
      log.Print(s.error().Text());
      return 1;
    }
  }

  std::string host_id;
  if (!opts.host_id.empty()) {
    base::Result<base::Uuid> uuid = base::Uuid::Parse(opts.host_id);
    if (!uuid.ok()) {
      log.Print("error parsing host-id: " + uuid.error().Text());
      return 1;
    }
    host_id = uuid->ToString();
  }

  // SIGHUP asks for a sync. It is blocked from here on, before any thread
  // starts, so that a reload during the first sync waits for sigwait below
  // instead of ending the daemon.
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  if (int err = pthread_sigmask(SIG_BLOCK, &hangup, nullptr); err != 0) {
    log.Print(base::Error::Syscall("pthread_sigmask", err).Text());
    return 1;
  }

  const Notifier notifier = Notifier::FromEnvironment(Getenv, ::getpid());
  std::atomic<bool> notify_failed{false};
  // One line for a service manager that cannot be reached, not one a tick.
  auto notify = [&log, &notify_failed](const base::Status& s) {
    if (!s.ok() && !notify_failed.exchange(true)) {
      log.Print("error notifying the service manager: " + s.error().Text());
    }
  };

  log.Print(fmt::format(
      "trel-ssh-metadata {} starting: host ID {}, server {}, access data file {}, period {}, "
      "configuration home {}",
      build.version, host_id.empty() ? "from the identity certificate" : host_id,
      ConfiguredServer(), opts.sync_file, base::FormatDuration(opts.sync_period),
      confighome::Path()));
  RemoveStaleTempFiles(opts.sync_file, log);
  if (!opts.state_file.empty()) RemoveStaleTempFiles(opts.state_file, log);

  // The temporary files being written, so that a shutdown during a sync can
  // remove them.
  base::TempFiles temps;
  health::DaemonState initial;
  initial.version = build.version;
  initial.pid = ::getpid();
  initial.started = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  initial.host_id = host_id;
  initial.sync_file = opts.sync_file;
  initial.sync_period_seconds = std::chrono::duration<double>(opts.sync_period).count();
  Reporter reporter(
      std::move(initial), opts.state_file, &temps,
      [&](const std::string& line) { notify(notifier.Status(line)); },
      [&log](const std::string& line) { log.Print(line); });
  reporter.Publish();

  // Session reports kept by failed logins go out after each sync. Made
  // before the syncer, so that it outlives it: the timer thread calls it.
  const char* spool_env = std::getenv(spool::kDirEnv);
  spool::Drainer drainer(
      spool::DirFrom(spool_env ? spool_env : ""),
      [&log](const std::string& line) { log.Print(line); }, sync::kRequestTimeout);
  sync::userSyncer syncer(host_id, opts.sync_file, opts.sync_period);
  syncer.SetTempFiles(&temps);
  syncer.SetAfterSync([&drainer, &reporter](http::Client& client) {
    drainer.Run(client);
    // The spool's backlog in the state file, for status and monitoring.
    const std::optional<spool::Drainer::Status> last = drainer.Last();
    if (!last || !last->result.ok()) return;
    const spool::DrainResult& r = *last->result;
    reporter.SetExtra("spool_waiting", base::Json(r.waiting));
    reporter.SetExtra("spool_oldest_age_seconds",
                      r.oldest_age ? base::Json(r.oldest_age->count()) : base::Json(nullptr));
  });
  syncer.AddPostSyncTask([&reporter](const sync::SyncOutcome& o) { reporter.OnSync(o); });
  if (notifier.watchdog_timeout().count() > 0) {
    // Half the time-out, as systemd advises: one late keep-alive is not yet
    // a restart.
    syncer.SetTick([&] { notify(notifier.Watchdog()); }, notifier.watchdog_timeout() / 2);
  }

  if (base::Status s = syncer.RunSync(); !s.ok()) log.Print(s.error().Text());

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before the scheduler's thread starts, so that only sigwait below
  // sees them.
  if (int err = pthread_sigmask(SIG_BLOCK, &signals, nullptr); err != 0) {
    log.Print(base::Error::Syscall("pthread_sigmask", err).Text());
    return 1;
  }
  sigaddset(&signals, SIGHUP);

  // Ready once a stop request takes the orderly way out, and before the
  // scheduler's first keep-alive.
  notify(notifier.Ready());
  syncer.Start();
  // Its own schedule: the certificate may be shorter-lived than the period.
  sync::CertRenewer renewer(opts.sync_period, !opts.no_renew, {}, &temps);
  renewer.Start();

  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig != SIGHUP) break;
    log.Print("sync requested by SIGHUP");
    syncer.SyncNow();
  }

  log.Print("shutting down ...");
  notify(notifier.Stopping());
  syncer.Stop();
  renewer.Stop();
  if (syncer.Syncing() || renewer.Checking()) {
    // Waiting could take as long as the request time limit. Ending now loses
    // nothing: the files are replaced atomically (the certificate's too), and
    // what the running sync is writing is removed here, so that no temporary
    // file stays behind.
    for (const std::string& path : temps.Abandon()) {
      log.Print("stopped the running sync; removed " + path);
    }
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace trel::metadata_daemon
