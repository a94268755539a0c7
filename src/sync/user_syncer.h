// The daemon's sync scheduler: one sync on demand at start, then one per
// period on a timer thread, each starting one period after the previous one
// ended, until Stop.
//
// Before each sync the syncer makes sure it has an identity client and a
// host ID, loading the client and deriving the host ID from the identity
// certificate when needed; once it has both it keeps them for good.
#ifndef TREL_SYNC_USER_SYNCER_H_
#define TREL_SYNC_USER_SYNCER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/result.h"
#include "base/timer.h"
#include "http/client.h"
#include "pemutil/certificate.h"

namespace trel::sync {

// The bound on each request of a sync, so that a stalled server cannot
// freeze the daemon.
inline constexpr std::chrono::seconds kRequestTimeout{60};
// The largest user list a sync reads; a longer one fails the sync.
inline constexpr size_t kMaxUserListBytes = size_t{256} << 20;

// The daemon's certificate bundle reader: the content counts as PEM only when
// it starts with "-----BEGIN "; a read failure is the file error of errs
// ("open <path> failed: <errno text>"). Otherwise as
// pemutil::ReadCertificateBundle.
base::Result<std::vector<pemutil::Certificate>> readCertificateBundle(const std::string& path);

class userSyncer {
 public:
  using ClientLoader = std::function<base::Result<std::unique_ptr<http::Client>>()>;
  using LogFunc = std::function<void(const std::string&)>;

  // `host_id` is canonical UUID text, or empty to derive it from the identity
  // certificate. `load_client` and `log` are seams for tests; by default the
  // client comes from identity::LoadClient and lines go to the standard
  // logger.
  userSyncer(std::string host_id, std::string filename, base::Duration period,
             ClientLoader load_client = nullptr, LogFunc log = nullptr);
  // Stops the timer and waits for a running sync to end.
  ~userSyncer();

  userSyncer(const userSyncer&) = delete;
  userSyncer& operator=(const userSyncer&) = delete;

  // Runs one sync on the calling thread: getIdentity, then sync. Call it
  // only before Start (afterwards syncs belong to the timer thread).
  // Errors: getIdentity's, then sync's.
  base::Status Sync();

  // Arms the timer: the first scheduled sync starts one period from now.
  // Each one logs "access data updated" or its error, then re-arms.
  void Start();

  // Cancels the timer; no sync starts after Stop returns. Returns at once,
  // even while a sync runs (that sync replaces the file whole or not at all).
  void Stop();

  // Work that follows each sync (the first one and the scheduled ones) on
  // the same thread, with the identity client, whether the sync succeeded or
  // not (not when no client could be had). Set it before the first Sync.
  using AfterSync = std::function<void(http::Client&)>;
  void SetAfterSync(AfterSync after) { after_sync_ = std::move(after); }

  // Whether a scheduled sync is running at this moment.
  bool Syncing() const;

  // The host ID in use: as given, or as derived by the last successful
  // getIdentity. For tests and logs.
  const std::string& host_id() const { return hostID_; }

 private:
  // The stored client and host ID, loading and deriving what is missing.
  // Errors: "error loading identity client: %v", "error loading default
  // identity: %v", "error validating identity file: %v", "error parsing
  // default identity: %v", "incompatible certificate: missing host uuid",
  // "error parsing host-id: %v". A failure keeps what earlier stages stored.
  base::Result<std::pair<http::Client*, std::string>> getIdentity();
  void onTimer(base::Timer& timer);

  std::unique_ptr<http::Client> client_;
  std::unique_ptr<base::Timer> timer_;
  base::Duration period_;
  std::string hostID_;
  std::string filename_;
  ClientLoader load_client_;
  LogFunc log_;
  AfterSync after_sync_;
};

}  // namespace trel::sync

#endif  // TREL_SYNC_USER_SYNCER_H_
