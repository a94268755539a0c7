#include "cmd/trel-ssh-metadata/daemon.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/path.h"
#include "base/temp_files.h"
#include "base/unique_fd.h"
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
      // The daemon works on; only the leftovers stay.
      log.Print(base::LogLevel::kWarning,
                "error removing stale temporary files: " + removed.error().Text());
    }
    return;
  }
  for (const std::string& file : *removed)
    log.Print(base::LogLevel::kInfo, "removed stale temporary file " + file);
}

// Ends the process at once with status 0, a sync or a renewal still
// running: waiting could take as long as the request time limit, and ending
// now loses nothing, since the files are replaced atomically (the
// certificate's too) and what is being written is removed here, so that no
// temporary file stays behind.
[[noreturn]] void EndWhileWriting(base::TempFiles& temps, base::Logger& log) {
  for (const std::string& path : temps.Abandon()) {
    log.Print(base::LogLevel::kInfo, "stopped the running sync; removed " + path);
  }
  std::fflush(nullptr);
  std::_Exit(0);
}

// What happened while the first sync ran.
struct FirstSync {
  bool stop = false;       // SIGINT or SIGTERM came: the sync may still run
  bool requested = false;  // SIGHUP came (and was logged)
};

// Runs the first sync on a thread of its own while this thread takes
// `signals` (blocked in every thread), so that a stop request need not
// wait for the sync's end. SIGHUPs during the sync are one request, logged
// once. Returns once the sync has ended, or at once on SIGINT or SIGTERM,
// leaving the sync running.
FirstSync RunFirstSync(sync::userSyncer& syncer, const sigset_t& signals, base::Logger& log) {
  auto sync_and_log = [&syncer, &log] {
    if (base::Status s = syncer.RunSync(); !s.ok())
      log.Print(base::LogLevel::kError, s.error().Text());
  };
  base::UniqueFd done(::eventfd(0, EFD_CLOEXEC));
  base::UniqueFd taken(::signalfd(-1, &signals, SFD_CLOEXEC));
  if (!done || !taken) {
    // Not expected; the sync still runs, a stop then waiting for its end.
    log.Print(base::LogLevel::kWarning,
              base::Error::Syscall(!done ? "eventfd" : "signalfd", errno).Text());
    sync_and_log();
    return {};
  }
  const int done_fd = done.get();
  std::thread thread;
  try {
    thread = std::thread([sync_and_log, done_fd] {
      sync_and_log();
      const uint64_t one = 1;
      // Cannot fail: the counter is far from full.
      static_cast<void>(::write(done_fd, &one, sizeof(one)));
    });
  } catch (const std::system_error& e) {
    log.Print(base::LogLevel::kWarning,
              base::Error::Syscall("pthread_create", e.code().value()).Text());
    sync_and_log();
    return {};
  }
  FirstSync out;
  for (;;) {
    pollfd fds[2] = {{taken.get(), POLLIN, 0}, {done_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;  // EINTR, from a stop and continue
    if ((fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (::read(taken.get(), &info, sizeof(info)) != static_cast<ssize_t>(sizeof(info))) continue;
      if (info.ssi_signo == SIGHUP) {
        if (!out.requested) log.Print(base::LogLevel::kInfo, "sync requested by SIGHUP");
        out.requested = true;
        continue;
      }
      // The process ends before the sync: its thread keeps the counter.
      out.stop = true;
      static_cast<void>(done.release());
      thread.detach();
      return out;
    }
    if ((fds[1].revents & POLLIN) != 0) break;
  }
  thread.join();
  return out;
}

}  // namespace

int Run(const std::vector<std::string>& argv, const BuildInfo& build) {
  base::Logger& log = base::StdLogger();
  // Under systemd, journald takes each line's level from its "<N>" prefix.
  log.SetLevelPrefixes(base::IsJournalStream(2));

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
      log.Print(base::LogLevel::kError, s.error().Text());
      return 1;
    }
  }

  std::string host_id;
  if (!opts.host_id.empty()) {
    base::Result<base::Uuid> uuid = base::Uuid::Parse(opts.host_id);
    if (!uuid.ok()) {
      log.Print(base::LogLevel::kError, "error parsing host-id: " + uuid.error().Text());
      return 1;
    }
    host_id = uuid->ToString();
  }

  // SIGHUP asks for a sync, SIGINT and SIGTERM for the end. They are
  // blocked from here on, before any thread starts, so that every thread
  // inherits the mask and only this one takes them, during the first sync
  // as well as afterwards.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  if (int err = pthread_sigmask(SIG_BLOCK, &signals, nullptr); err != 0) {
    log.Print(base::LogLevel::kError, base::Error::Syscall("pthread_sigmask", err).Text());
    return 1;
  }

  const Notifier notifier = Notifier::FromEnvironment(Getenv, ::getpid());
  std::atomic<bool> notify_failed{false};
  // One line for a service manager that cannot be reached, not one a tick.
  auto notify = [&log, &notify_failed](const base::Status& s) {
    if (!s.ok() && !notify_failed.exchange(true)) {
      // Syncs go on; a watchdog that hears nothing restarts the daemon.
      log.Print(base::LogLevel::kWarning,
                "error notifying the service manager: " + s.error().Text());
    }
  };

  log.Print(
      base::LogLevel::kInfo,
      fmt::format(
          "trel-ssh-metadata {} starting: host ID {}, server {}, access data file {}, period {}, "
          "configuration home {}",
          build.version, host_id.empty() ? "from the identity certificate" : host_id,
          ConfiguredServer(), opts.sync_file, base::FormatDuration(opts.sync_period),
          confighome::Path()));
  if (!notifier.watchdog_note().empty())
    log.Print(base::LogLevel::kWarning, notifier.watchdog_note());
  // Every file the daemon replaces: a killed run may have left a temporary
  // file beside any of them. The certificate's ".previous" sibling is
  // written by renewals too.
  const char* spool_env = std::getenv(spool::kDirEnv);
  const std::string spool_dir = spool::DirFrom(spool_env ? spool_env : "");
  const std::string certificate = base::JoinPath({identity::IdentityDirFunc()(), "identity.crt"});
  for (const std::string& path :
       {opts.sync_file, opts.state_file, base::JoinPath({spool_dir, spool::kFileName}), certificate,
        certificate + ".previous"}) {
    if (!path.empty()) RemoveStaleTempFiles(path, log);
  }

  // The owner of every file the daemon is writing (access data, state file,
  // spool, certificate), so that a shutdown at any moment can remove what
  // is being written; and the log of their writers' warnings.
  base::TempFiles temps;
  temps.SetWarningSink(
      [&log](const std::string& line) { log.Print(base::LogLevel::kWarning, line); });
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
      [&log](base::LogLevel level, const std::string& line) { log.Print(level, line); });
  reporter.Publish();

  // Session reports kept by failed logins go out after each sync. Made
  // before the syncer, so that it outlives it: the timer thread calls it.
  spool::Drainer drainer(
      spool_dir, [&log](base::LogLevel level, const std::string& line) { log.Print(level, line); },
      sync::kRequestTimeout, spool::DrainOptions{.temps = &temps});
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
  const bool watchdog = notifier.watchdog_interval().count() > 0;
  if (watchdog) {
    syncer.SetTick([&] { notify(notifier.Watchdog()); }, notifier.watchdog_interval());
    // The first sync comes right after a keep-alive, as the scheduler's do.
    notify(notifier.Watchdog());
  }

  const FirstSync first = RunFirstSync(syncer, signals, log);
  if (first.stop) {
    log.Print(base::LogLevel::kInfo, "shutting down ...");
    notify(notifier.Stopping());
    EndWhileWriting(temps, log);
  }

  // Ready once a stop request takes the orderly way out, and before the
  // scheduler's first keep-alive.
  notify(notifier.Ready());
  syncer.Start();
  if (first.requested) syncer.SyncNow();  // logged when it came
  // Its own schedule: the certificate may be shorter-lived than the period.
  sync::CertRenewer renewer(opts.sync_period, !opts.no_renew, {}, &temps);
  renewer.Start();

  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig != SIGHUP) break;
    // A storm of SIGHUPs is one request while its sync waits: one line.
    syncer.SyncNow([&log] { log.Print(base::LogLevel::kInfo, "sync requested by SIGHUP"); });
  }

  // The one way out once the threads run. It never waits for a running
  // sync, drain or renewal (that could take as long as the request time
  // limit), and loses nothing by it: every file is replaced atomically and
  // its temporary file recorded in `temps`, so abandoning them removes what
  // is being written and refuses whatever a thread tries next. The process
  // then ends without unwinding, as a thread may still be running.
  log.Print(base::LogLevel::kInfo, "shutting down ...");
  notify(notifier.Stopping());
  syncer.Stop();
  renewer.Stop();
  EndWhileWriting(temps, log);
}

}  // namespace trel::metadata_daemon
