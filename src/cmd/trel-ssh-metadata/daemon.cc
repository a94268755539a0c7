#include "cmd/trel-ssh-metadata/daemon.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "base/logger.h"
#include "base/uuid.h"
#include "cli/flagset/flagset.h"
#include "cmd/trel-ssh-metadata/options.h"
#include "spool/drain.h"
#include "spool/place.h"
#include "sync/user_syncer.h"
#include "confighome/confighome.h"
#include "confighome/version.h"

namespace trel::metadata_daemon {

namespace {

// The name the version banner gives the daemon.
constexpr char kProgramName[] = "Varnel Metadata";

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

  // Session reports kept by failed logins go out after each sync. Made
  // first, so that it outlives the syncer, whose timer thread calls it.
  const char* spool_env = std::getenv(spool::kDirEnv);
  spool::Drainer drainer(
      spool::DirFrom(spool_env ? spool_env : ""),
      [&log](const std::string& line) { log.Print(line); }, sync::kRequestTimeout);
  sync::userSyncer syncer(host_id, opts.sync_file, opts.sync_period);
  syncer.SetAfterSync([&drainer](http::Client& client) { drainer.Run(client); });
  if (base::Status s = syncer.Sync(); !s.ok()) log.Print(s.error().Text());

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before the timer thread starts, so that only sigwait below sees
  // them.
  if (int err = pthread_sigmask(SIG_BLOCK, &signals, nullptr); err != 0) {
    log.Print(base::Error::Syscall("pthread_sigmask", err).Text());
    return 1;
  }

  syncer.Start();

  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }

  log.Print("shutting down ...");
  syncer.Stop();
  if (syncer.Syncing()) {
    // Waiting could take as long as the request time limit; the running
    // sync's file replacement is atomic, so ending now loses nothing.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace trel::metadata_daemon
