#include "programs/trel-ssh-metadata/daemon.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/count_text.h"
#include "base/duration.h"
#include "base/file.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/path.h"
#include "base/temp_files.h"
#include "base/unique_fd.h"
#include "base/uuid.h"
#include "cli/flagset/flagset.h"
#include "programs/trel-ssh-metadata/dry_run_dir.h"
#include "programs/trel-ssh-metadata/metrics.h"
#include "programs/trel-ssh-metadata/notify.h"
#include "programs/trel-ssh-metadata/options.h"
#include "programs/trel-ssh-metadata/reporter.h"
#include "spool/drainer/drainer.h"
#include "spool/place.h"
#include "identity/cert_renewer.h"
#include "confighome/confighome.h"
#include "confighome/version.h"
#include "statefile/state.h"
#include "identity/identity.h"
#include "programs/trel-ssh-metadata/user_syncer.h"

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
std::string ConfiguredServer(const identity::Paths& paths) {
  base::Result<std::string> text = base::ReadFile(paths.defaults_file, base::kConfigFileLimit);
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
FirstSync RunFirstSync(userSyncer& syncer, const sigset_t& signals, base::Logger& log) {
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

// What the command line asks for, once read.
struct Setup {
  Options opts;
  identity::Paths identity;  // those of the configuration home's context
  std::string host_id;       // empty: the identity certificate's
  sigset_t signals{};        // blocked in every thread; the main thread takes them
};

// Reads the command line and prepares the process for the daemon's threads:
// the proxy, the context, and SIGINT, SIGTERM and SIGHUP blocked. Returns
// the exit status when the run ends here (options, help, version, a bad
// context or host ID, logged).
std::optional<int> Prepare(const std::vector<std::string>& argv, const BuildInfo& build,
                           base::Logger& log, Setup* setup) {
  Options& opts = setup->opts;
  cli::flagset::FlagSet flags(argv.empty() ? "trel-ssh-metadata" : argv[0]);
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
  // Identity reads its files where this program's configuration home, in
  // the context chosen, says.
  setup->identity = identity::Paths{.identity_dir = confighome::IdentityPath(),
                                    .identity_file = confighome::IdentityFile(),
                                    .defaults_file = confighome::DefaultsFile()};

  // Wrong together, like an option wrong alone: status 2.
  if (base::Status s = CheckOptions(opts); !s.ok()) {
    log.Print(base::LogLevel::kError, s.error().Text());
    return 2;
  }

  if (opts.index_max_age.count() < 0) {
    log.Print(base::LogLevel::kError, "error parsing index-max-age: negative duration " +
                                          base::FormatDuration(opts.index_max_age));
    return 1;
  }

  if (!opts.host_id.empty()) {
    base::Result<base::Uuid> uuid = base::Uuid::Parse(opts.host_id);
    if (!uuid.ok()) {
      log.Print(base::LogLevel::kError, "error parsing host-id: " + uuid.error().Text());
      return 1;
    }
    setup->host_id = uuid->ToString();
  }

  // SIGHUP asks for a sync, SIGINT and SIGTERM for the end. They are
  // blocked from here on, before any thread starts, so that every thread
  // inherits the mask and only the main thread takes them, during the first
  // sync as well as afterwards.
  sigemptyset(&setup->signals);
  sigaddset(&setup->signals, SIGINT);
  sigaddset(&setup->signals, SIGTERM);
  sigaddset(&setup->signals, SIGHUP);
  if (int err = pthread_sigmask(SIG_BLOCK, &setup->signals, nullptr); err != 0) {
    log.Print(base::LogLevel::kError, base::Error::Syscall("pthread_sigmask", err).Text());
    return 1;
  }
  return std::nullopt;
}

// The running daemon: Start, then Loop until a stop request, then Stop.
// Its parts are made in Start, in the order the log shows them; they are
// never destroyed, as Stop ends the process.
class Daemon {
 public:
  Daemon(Setup setup, const BuildInfo& build, base::Logger& log)
      : log_(log),
        build_(build),
        setup_(std::move(setup)),
        notifier_(Notifier::FromEnvironment(Getenv, ::getpid())) {}

  // Logs the start, removes stale temporary files, writes the state file,
  // runs the first sync, then starts the scheduler and the renewer. A stop
  // request during the first sync ends the process.
  void Start();

  // Takes the blocked signals until SIGINT or SIGTERM; SIGHUP asks for a sync.
  void Loop();

  // The one way out once the first sync has begun. It never waits for a running
  // sync, drain or renewal (that could take as long as the request time
  // limit), and loses nothing by it: every file is replaced atomically and
  // its temporary file recorded in `temps_`, so abandoning them removes what
  // is being written and refuses whatever a thread tries next. The process
  // then ends without unwinding, as a thread may still be running.
  [[noreturn]] void Stop();

 private:
  // One line for a service manager that cannot be reached, not one a tick.
  void Notify(const base::Status& s) {
    if (!s.ok() && !notify_failed_.exchange(true)) {
      // Syncs go on; a watchdog that hears nothing restarts the daemon.
      log_.Print(base::LogLevel::kWarning,
                 "error notifying the service manager: " + s.error().Text());
    }
  }
  void Announce();
  void MakeParts();
  // The metrics file after a sync (when one is written).
  void WriteMetrics(const SyncOutcome& o);

  base::Logger& log_;
  const BuildInfo& build_;
  const Setup setup_;
  const Notifier notifier_;
  std::atomic<bool> notify_failed_{false};
  std::string spool_dir_;
  // The owner of every file the daemon is writing (access data, state file,
  // spool, certificate), so that a shutdown at any moment can remove what
  // is being written; and the log of their writers' warnings.
  base::TempFiles temps_;
  std::optional<Reporter> reporter_;
  std::optional<spool::Drainer> drainer_;
  std::optional<userSyncer> syncer_;
  std::optional<identity::CertRenewer> renewer_;  // made once the scheduler runs
  // The metrics file ("" for none) and whether its last write failed (and
  // was logged).
  std::string metrics_file_;
  std::optional<Metrics> metrics_;
  bool metrics_failing_ = false;
};

// The start-up line, and the stale temporary files gone.
void Daemon::Announce() {
  const Options& opts = setup_.opts;
  log_.Print(
      base::LogLevel::kInfo,
      fmt::format(
          "trel-ssh-metadata {} starting: host ID {}, server {}, access data file {}, period {}, "
          "configuration home {}",
          build_.version, setup_.host_id.empty() ? "from the identity certificate" : setup_.host_id,
          ConfiguredServer(setup_.identity), opts.sync_file, base::FormatDuration(opts.sync_period),
          confighome::Path()));
  if (!notifier_.watchdog_note().empty()) {
    log_.Print(base::LogLevel::kWarning, notifier_.watchdog_note());
  }
  // Every file the daemon replaces: a killed run may have left a temporary
  // file beside any of them. The certificate's ".previous" sibling is
  // written by renewals too.
  const char* spool_env = std::getenv(spool::kDirEnv);
  spool_dir_ = spool::DirFrom(spool_env ? spool_env : "");
  for (const std::string& path :
       {opts.sync_file, opts.state_file, base::JoinPath({spool_dir_, spool::kFileName}),
        setup_.identity.RenewedCertificate(), setup_.identity.PreviousCertificate(), opts.nss_file,
        MetricsFileFor(opts.metrics_file), opts.sudoers_file}) {
    if (!path.empty()) RemoveStaleTempFiles(path, log_);
  }
}

// The state file's reporter (the state written at once), the spool's
// drainer and the syncer wired to both.
void Daemon::MakeParts() {
  const Options& opts = setup_.opts;
  temps_.SetWarningSink(
      [this](const std::string& line) { log_.Print(base::LogLevel::kWarning, line); });
  statefile::DaemonState initial;
  initial.version = build_.version;
  initial.pid = ::getpid();
  initial.started = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  initial.host_id = setup_.host_id;
  initial.sync_file = opts.sync_file;
  initial.sync_period_seconds = std::chrono::duration<double>(opts.sync_period).count();
  // For `trel-ssh-ctl renew --unless-daemon-renews`: one renewer at a time.
  initial.renew = !opts.no_renew;
  // Where the lookup index goes ("" for none), for status to look at it.
  initial.nss_file = opts.nss_file;
  reporter_.emplace(
      std::move(initial), opts.state_file, &temps_,
      [this](const std::string& line) { Notify(notifier_.Status(line)); },
      [this](base::LogLevel level, const std::string& line) { log_.Print(level, line); });
  reporter_->SetIdentity(setup_.identity);
  reporter_->Publish();

  // Session reports kept by failed logins go out after each sync. Made
  // before the syncer, so that it outlives it: the timer thread calls it.
  drainer_.emplace(
      spool_dir_,
      [this](base::LogLevel level, const std::string& line) { log_.Print(level, line); },
      kRequestTimeout, spool::DrainOptions{.temps = &temps_});
  syncer_.emplace(setup_.host_id, opts.sync_file, opts.sync_period);
  syncer_->SetIdentity(setup_.identity);
  syncer_->SetTempFiles(&temps_);
  syncer_->SetSplay(opts.sync_splay);
  syncer_->SetIndex(
      sync::IndexOptions{.path = opts.nss_file,
                         .host = {},
                         .rules = {.override_homedir = opts.override_homedir,
                                   .fallback_homedir = opts.fallback_homedir,
                                   .allowed_shells = opts.allowed_shells,
                                   .shell_fallback = opts.shell_fallback,
                                   .min_id = opts.min_id,
                                   .max_id = opts.max_id},
                         .sudo = {.name = opts.sudo_group, .gid = opts.sudo_gid},
                         .max_age = std::chrono::ceil<std::chrono::seconds>(opts.index_max_age)});
  syncer_->SetSudoersFile(opts.sudoers_file);
  syncer_->SetJournal(JournalOptions{.path = opts.access_journal});
  syncer_->SetAfterSync([this](http::Client& client) {
    drainer_->Run(client);
    // The spool's backlog in the state file, for status and monitoring.
    const std::optional<spool::Drainer::Status> last = drainer_->Last();
    if (!last || !last->result.ok()) return;
    const spool::DrainResult& r = *last->result;
    statefile::DaemonState& state = reporter_->mutable_state();
    state.spool_waiting = static_cast<int64_t>(r.waiting);
    state.spool_oldest_age =
        r.oldest_age ? std::optional<int64_t>(r.oldest_age->count()) : std::optional<int64_t>();
  });
  // Whether the last reload failed, for status.
  syncer_->SetReloadObserver(
      [this](const std::optional<std::string>& error) { reporter_->SetReloadError(error); });
  syncer_->AddPostSyncTask([this](const SyncOutcome& o) {
    // The lookup index's counts, from the last successful sync.
    if (!setup_.opts.nss_file.empty() && o.status.ok()) {
      statefile::DaemonState& state = reporter_->mutable_state();
      state.nss_users = static_cast<int64_t>(o.stats.index_users);
      state.nss_groups = static_cast<int64_t>(o.stats.index_groups);
      state.nss_left_out = static_cast<int64_t>(o.stats.index_left_out);
      state.nss_error = o.stats.index_error.empty()
                            ? std::optional<std::string>()
                            : std::optional<std::string>(o.stats.index_error);
      // Every entry left out, where the log names the first five.
      std::vector<statefile::LeftOutEntry> entries;
      for (const nssindex::LeftOut& l : o.stats.index_left_out_entries) {
        entries.push_back({l.name, l.reason});
      }
      state.nss_left_out_entries = std::move(entries);
    }
    reporter_->OnSync(o);
  });
  // After the reporter, which has read the certificate again.
  metrics_file_ = MetricsFileFor(opts.metrics_file);
  if (!metrics_file_.empty()) {
    metrics_.emplace(build_.version, opts.sync_period);
    syncer_->AddPostSyncTask([this](const SyncOutcome& o) { WriteMetrics(o); });
  }
}

void Daemon::WriteMetrics(const SyncOutcome& o) {
  SyncSample s{.started = o.started, .ended = o.ended};
  if (!o.status.ok()) {
    s.error = o.status.error().Text();
  } else {
    s.users = o.stats.users;
    s.sudoers = o.stats.sudoers;
    s.groups = o.stats.groups;
    if (!setup_.opts.nss_file.empty() && o.stats.index_error.empty()) {
      s.index_users = o.stats.index_users;
      s.index_groups = o.stats.index_groups;
      s.index_left_out = o.stats.index_left_out;
      struct stat st {};
      if (::stat(setup_.opts.nss_file.c_str(), &st) == 0) {
        s.index_written = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) +
                std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      }
    }
  }
  s.changes = o.changes;
  // The drain that followed this sync, if one did.
  if (const std::optional<spool::Drainer::Status> last = drainer_->Last();
      last && last->at >= o.started && last->result.ok()) {
    s.spool_waiting = last->result->waiting;
    s.spool_delivered = last->result->delivered;
  }
  if (const auto& not_after = reporter_->state().certificate_not_after) {
    s.certificate_not_after = *not_after;
  }
  metrics_->Add(s);
  if (base::Status w = metrics_->Write(metrics_file_, &temps_); !w.ok()) {
    // Once until a write succeeds again (the texts name a fresh temporary
    // file each time): the syncs go on without it.
    if (!metrics_failing_) {
      log_.Print(base::LogLevel::kError, "error writing metrics file: " + w.error().Text());
    }
    metrics_failing_ = true;
  } else {
    metrics_failing_ = false;
  }
}

void Daemon::Start() {
  Announce();
  MakeParts();
  if (notifier_.watchdog_interval().count() > 0) {
    syncer_->SetTick([this] { Notify(notifier_.Watchdog()); }, notifier_.watchdog_interval());
    // The first sync comes right after a keep-alive, as the scheduler's do.
    Notify(notifier_.Watchdog());
  }

  const FirstSync first = RunFirstSync(*syncer_, setup_.signals, log_);
  if (first.stop) Stop();

  // Ready once a stop request takes the orderly way out, and before the
  // scheduler's first keep-alive.
  Notify(notifier_.Ready());
  syncer_->Start();
  if (first.requested) {
    syncer_->RequestReload();
    syncer_->SyncNow();  // logged when it came
  }
  // Its own schedule: the certificate may be shorter-lived than the period.
  renewer_.emplace(setup_.opts.sync_period, !setup_.opts.no_renew,
                   identity::CertRenewer::Seams{.identity = setup_.identity}, &temps_);
  renewer_->Start();
}

void Daemon::Loop() {
  for (;;) {
    int sig = 0;
    if (sigwait(&setup_.signals, &sig) != 0) continue;
    if (sig != SIGHUP) return;
    // The configuration home is read again by the sync asked for, before it
    // starts: a storm of SIGHUPs is one reload and one sync.
    syncer_->RequestReload();
    // A storm of SIGHUPs is one request while its sync waits: one line.
    syncer_->SyncNow([this] { log_.Print(base::LogLevel::kInfo, "sync requested by SIGHUP"); });
  }
}

void Daemon::Stop() {
  log_.Print(base::LogLevel::kInfo, "shutting down ...");
  Notify(notifier_.Stopping());
  // Before the scheduler starts (a stop during the first sync) there is no
  // thread to stop but the first sync's, which the end leaves running.
  if (renewer_) {
    syncer_->Stop();
    renewer_->Stop();
  }
  EndWhileWriting(temps_, log_);
}

// Runs `work` on a thread of its own while this thread takes `signals`
// (blocked in every thread). Returns 0 once `work` has ended, or SIGINT or
// SIGTERM as soon as one comes, leaving `work` running (the caller then
// ends the process). SIGHUP is taken and ignored.
int RunUnlessStopped(const std::function<void()>& work, const sigset_t& signals) {
  base::UniqueFd done(::eventfd(0, EFD_CLOEXEC));
  base::UniqueFd taken(::signalfd(-1, &signals, SFD_CLOEXEC));
  if (!done || !taken) {
    work();  // not expected: without them a stop waits for the end
    return 0;
  }
  const int done_fd = done.get();
  std::thread thread;
  try {
    thread = std::thread([&work, done_fd] {
      work();
      const uint64_t one = 1;
      static_cast<void>(::write(done_fd, &one, sizeof(one)));
    });
  } catch (const std::system_error&) {
    work();
    return 0;
  }
  for (;;) {
    pollfd fds[2] = {{taken.get(), POLLIN, 0}, {done_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (::read(taken.get(), &info, sizeof(info)) != static_cast<ssize_t>(sizeof(info))) continue;
      if (info.ssi_signo == SIGHUP) continue;
      // The process ends before the work: its thread keeps the counter.
      static_cast<void>(done.release());
      thread.detach();
      return static_cast<int>(info.ssi_signo);
    }
    if ((fds[1].revents & POLLIN) != 0) break;
  }
  thread.join();
  return 0;
}

// The dry run: one sync into a private temporary directory, its changes
// and counts on standard output. Returns the exit status. SIGINT or SIGTERM
// ends it at once with "dry run stopped by SIG...: nothing written" and
// status 128 + the signal's number (130, 143), as a shell reports a
// command ended by it, its directory removed.
int DryRun(const Setup& setup, base::Logger& log) {
  const std::string parent = DryRunParent();
  for (const std::string& stale : DryRunDir::RemoveStale(parent)) {
    log.Print(base::LogLevel::kInfo, "removed stale dry-run directory " + stale);
  }
  base::Result<DryRunDir> dir = DryRunDir::Create(parent);
  if (!dir.ok()) {
    log.Print(base::LogLevel::kError,
              base::Error::Wrap("error creating temporary directory", dir.error()).Text());
    return 1;
  }
  base::TempFiles temps;
  userSyncer syncer(setup.host_id, setup.opts.sync_file, setup.opts.sync_period);
  syncer.SetIdentity(setup.identity);
  std::optional<base::Result<DryRunResult>> result;
  const int sig =
      RunUnlessStopped([&] { result.emplace(syncer.DryRun(dir->path(), &temps)); }, setup.signals);
  if (sig != 0) {
    // The sync's thread may still run: what it writes is refused from now.
    static_cast<void>(temps.Abandon());
    dir->Remove();
    log.Print(base::LogLevel::kInfo, fmt::format("dry run stopped by {}: nothing written",
                                                 sig == SIGINT ? "SIGINT" : "SIGTERM"));
    std::fflush(nullptr);
    std::_Exit(128 + sig);
  }
  dir->Remove();
  base::Result<DryRunResult>& got = *result;
  if (!got.ok()) {
    log.Print(base::LogLevel::kError, got.error().Text());
    return 1;
  }
  std::string out;
  for (const std::string& line : got->record.Lines()) out += line + "\n";
  const size_t changes = got->record.shown.size() + got->record.more;
  out += fmt::format(
      "dry run: {}, {}, {}; {}; nothing written to {}\n", base::CountOf(got->stats.users, "user"),
      base::CountOf(got->stats.sudoers, "sudoer"), base::CountOf(got->stats.groups, "group"),
      got->record.initial ? "no access data file yet"
      : changes == 0      ? "no changes"
                          : base::CountOf(changes, "change"),
      setup.opts.sync_file);
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int Run(const std::vector<std::string>& argv, const BuildInfo& build) {
  base::Logger& log = base::StdLogger();
  // Under systemd, journald takes each line's level from its "<N>" prefix.
  log.SetLevelPrefixes(base::IsJournalStream(2));
  Setup setup;
  if (std::optional<int> status = Prepare(argv, build, log, &setup)) return *status;
  if (setup.opts.dry_run) return DryRun(setup, log);
  Daemon daemon(std::move(setup), build, log);
  daemon.Start();
  daemon.Loop();
  daemon.Stop();
}

}  // namespace trel::metadata_daemon
