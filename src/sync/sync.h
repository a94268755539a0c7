// One sync: fetch the users and sudoers of this host, convert them, and
// replace the access data file.
#ifndef TREL_SYNC_SYNC_H_
#define TREL_SYNC_SYNC_H_

#include <string>

#include "base/result.h"
#include "base/temp_files.h"
#include "userlist/posix_users.h"
#include "userlist/user_list_stream.h"
#include "http/client.h"
#include "identity/identity.h"
#include "accessfile/host_data.h"
#include "nssindex/writer.h"

namespace trel::sync {

// GETs `url` with the client. A 404 answer is an empty list (its body is not
// read); any other status of 400 and above is an error; every other status
// must carry a PosixUsers body. Errors: "error syncing user access data:
// <request error>" (given as "identity certificate expired at <time>" once
// the certificate of the identity at `identity` has expired), "error syncing users access data:
// statusCode=<status>", "error unmarshalling user access data: <decode error>".
base::Result<userlist::PosixUsers> doGetPosixUsers(http::Client& client, const std::string& url,
                                                   const identity::Paths& identity);

// The document for the converted lists: users first, then sudoers, sharing
// one group map; groups null when no managed group was seen. The lists are
// consumed (their strings move into the document).
accessfile::HostData MakeHostData(userlist::PosixUsers users, userlist::PosixUsers sudoers);

// What a successful sync wrote.
struct SyncStats {
  size_t users = 0;    // login profiles
  size_t sudoers = 0;  // sudoer profiles
  size_t groups = 0;   // managed groups (0 when the document's groups are null)
  // Whether the file's bytes differ from what it held before (true when
  // there was no file, or it could not be read).
  bool changed = false;
  // Both lists answered 304 Not Modified to a conditional request: nothing
  // was read or written, and the counts above are zero.
  bool not_modified = false;
  // The lookup index written with the file (see IndexOptions): what it
  // serves and what it left out, as nssindex::Index counts them.
  size_t index_users = 0;
  size_t index_groups = 0;
  size_t index_left_out = 0;
  std::string index_note;   // nssindex::LeftOutSummary; empty when nothing was left out
  std::string index_error;  // why no index was written; empty when it was (or none was asked for)
};

// The validators of each list from the answers that last carried it, sent
// back as If-None-Match (the ETag) or else If-Modified-Since (the
// Last-Modified date). Empty members: ask for the list unconditionally.
struct SyncValidators {
  http::Validators users;
  http::Validators sudoers;
  bool empty() const {
    return users.etag.empty() && users.last_modified.empty() && sudoers.etag.empty() &&
           sudoers.last_modified.empty();
  }
};

// The lookup index a sync writes beside the access data file.
// The memory the lookup index may take: the accounts collected for it
// while the lists are read, counted as their packed bytes
// (nssindex::AccountList::bytes) plus nssindex::kIndexBytesPerAccount for
// each, which is what building the index adds for an account besides its
// strings (tables and string area; the index goes to its file as it is
// made). The build's peak stays below that count, so at the default the
// whole stays well inside the daemon unit's MemoryMax=256M (about 340,000
// accounts of ordinary sizes, a fixed charge an account making many small
// ones count as they cost); beyond it the index is not written, as for any
// other failure of the index, and the access data file is written as
// always.
inline constexpr size_t kMaxIndexAccountBytes = size_t{64} << 20;

struct IndexOptions {
  std::string path;  // empty: none
  nssindex::HostPaths host;
  nssindex::SudoGroup sudo;  // the sudoers' group; none unless named
  size_t max_account_bytes = kMaxIndexAccountBytes;
};

// The largest access data file a sync writes; a larger document fails the
// sync: "error syncing access data: access data exceeds the limit of 1024
// MiB".
inline constexpr size_t kMaxAccessDataBytes = size_t{1} << 30;

// Fetches /1.0/ssh/hosts/<host_id>/users and .../sudoers (resolved against
// the client's base URL), converts them, and replaces `filename` with the
// document, atomically: readers see the old or the new file whole, never a
// mix, and a failed sync leaves the old file as it was. A new file gets mode
// 0644; an existing one keeps its mode and owner. The temporary file is
// recorded in `temps` while it exists, when given (see base::TempFiles).
// Returns what was written.
//
// Each body is read as it arrives, in windows of whole users (see
// UserListReader, whose bounds apply), and each user's profile goes to the
// temporary file at once: memory stays bounded whatever the lists hold. A
// raw copy of each body goes to an unnamed spill file in the directory of
// `filename` (else $TMPDIR or /tmp), read back only to word a syntax error
// or to read a body of an unusual shape whole. The sudoers are asked for
// once the users body ended well; the file is replaced only once both
// bodies were read and decoded whole.
//
// Errors: those of doGetPosixUsers, unchanged (the decoding errors then
// also "error unmarshalling user access data: " followed by "user at index
// <i> exceeds the limit of 8 MiB", "value at user index <i> nested deeper
// than 10000 levels", "user list nested deeper than 10000 levels", "user
// list of unusual shape exceeds the limit of 16 MiB", "user list of unusual
// shape holds more than 131072 objects and arrays"), and "error syncing
// access data: <write error>" (also "access data exceeds the limit of 1024
// MiB", "out of memory", and the spill file's errors).
base::Result<SyncStats> sync(http::Client& client, const std::string& host_id,
                             const std::string& filename, base::TempFiles* temps = nullptr);

// The bounds of a sync; the defaults are those sync uses. A seam for tests,
// which show the bounds with small values.
struct SyncLimits {
  size_t max_access_data_bytes = kMaxAccessDataBytes;
  userlist::StreamLimits stream;
  // The identity whose certificate, once expired, is named as the cause of
  // a failed request (identity::ExplainRequestFailure); none by default.
  identity::Paths identity;
};

// sync within `limits`.
base::Result<SyncStats> sync(http::Client& client, const std::string& host_id,
                             const std::string& filename, base::TempFiles* temps,
                             const SyncLimits& limits);

// sync within `limits`, asking for each list conditionally when
// `validators` (not null) holds a validator for it. A list answering 304
// is the one the validator came from. When both answer 304 the file is left
// alone (not_modified set). When only one does, that one is asked for again
// in full before anything is written, so the file always equals what two
// unconditional requests give at that moment. On success `validators`
// holds those of the answers (a list answering 404, or with no usable
// validator, has none); on any failure it is cleared. A 304 to a request
// that was not conditional fails the sync: "error syncing users access
// data: statusCode=304". Other errors as sync.
base::Result<SyncStats> sync(http::Client& client, const std::string& host_id,
                             const std::string& filename, base::TempFiles* temps,
                             const SyncLimits& limits, SyncValidators* validators);

// sync within `limits`, also writing the lookup index of the same accounts
// and groups to `index.path` (unless empty; see nssindex::BuildIndex for
// what it serves). The index is written and synced before the access data
// file is put in place and renamed into place right after it, so both come
// from the same sync; a sync that fails changes neither. The index is an
// addition that never fails the sync: when it cannot be built or written
// (the host's account files unreadable, its directory missing, the accounts
// beyond index.max_account_bytes: "error writing lookup index: accounts
// exceed the lookup index's memory limit of 64 MiB"), the old index is
// removed, so that no stale account stays served, and the reason is in
// SyncStats::index_error ("error writing lookup index: <error>").
base::Result<SyncStats> sync(http::Client& client, const std::string& host_id,
                             const std::string& filename, base::TempFiles* temps,
                             const SyncLimits& limits, const IndexOptions& index);

// Both of the above at once: conditional requests and the lookup index.
base::Result<SyncStats> sync(http::Client& client, const std::string& host_id,
                             const std::string& filename, base::TempFiles* temps,
                             const SyncLimits& limits, SyncValidators* validators,
                             const IndexOptions& index);

}  // namespace trel::sync

#endif  // TREL_SYNC_SYNC_H_
