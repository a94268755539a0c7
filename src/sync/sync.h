// One sync: fetch the users and sudoers of this host, convert them, and
// replace the access data file.
#ifndef TREL_SYNC_SYNC_H_
#define TREL_SYNC_SYNC_H_

#include <string>

#include "base/result.h"
#include "base/temp_files.h"
#include "sync/posix_users.h"
#include "http/client.h"
#include "metadata/host_data.h"

namespace trel::sync {

// GETs `url` with the client. A 404 answer is an empty list (its body is not
// read); any other status of 400 and above is an error; every other status
// must carry a PosixUsers body. Errors: "error syncing user access data:
// <request error>" (given as "identity certificate expired at <time>" once
// the default identity's certificate has expired), "error syncing users access data:
// statusCode=<status>", "error unmarshalling user access data: <decode error>".
base::Result<PosixUsers> doGetPosixUsers(http::Client& client, const std::string& url);

// The document for the converted lists: users first, then sudoers, sharing
// one group map; groups null when no managed group was seen. The lists are
// consumed (their strings move into the document).
metadata::HostData MakeHostData(PosixUsers users, PosixUsers sudoers);

// What a successful sync wrote.
struct SyncStats {
  size_t users = 0;    // login profiles
  size_t sudoers = 0;  // sudoer profiles
  size_t groups = 0;   // managed groups (0 when the document's groups are null)
  // Whether the file's bytes differ from what it held before (true when
  // there was no file, or it could not be read).
  bool changed = false;
};

// Fetches /1.0/ssh/hosts/<host_id>/users and .../sudoers (resolved against
// the client's base URL), converts them, and replaces `filename` with the
// document, atomically: readers see the old or the new file whole, never a
// mix, and a failed sync leaves the old file as it was. A new file gets mode
// 0644; an existing one keeps its mode and owner. The temporary file is
// recorded in `temps` while it exists, when given (see base::TempFiles).
// Returns what was written. Errors: those of doGetPosixUsers, unchanged, and
// "error syncing access data: <write error>".
base::Result<SyncStats> sync(http::Client& client, const std::string& host_id,
                             const std::string& filename, base::TempFiles* temps = nullptr);

}  // namespace trel::sync

#endif  // TREL_SYNC_SYNC_H_
