// One sync: fetch the users and sudoers of this host, convert them, and
// replace the access data file.
#ifndef TREL_SYNC_SYNC_H_
#define TREL_SYNC_SYNC_H_

#include <chrono>
#include <functional>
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
  // nssindex::DuplicateSummary of the lists (found while the index is
  // built); empty when no name or UID repeats, or no index was asked for.
  std::string duplicate_note;
  // Every entry the index left out, in its order (index_note names five).
  std::vector<nssindex::LeftOut> index_left_out_entries;
  // nssindex::LeftOutDigest of what was left out; 0 when nothing was.
  uint64_t index_left_out_digest = 0;
  // The UIDs of the sudoers the index serves (nssindex::Index::sudoer_uids);
  // none when no index was written.
  std::vector<uint32_t> index_sudoer_uids;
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
  nssindex::HostRules rules;  // the administrator's say (nssindex::ApplyRules)
  nssindex::SudoGroup sudo;   // the sudoers' group; none unless named
  size_t max_account_bytes = kMaxIndexAccountBytes;
  // How long an index may be served after the sync that wrote (or renewed)
  // it: its header's not_after is that much after `now`. Zero: no expiry.
  std::chrono::seconds max_age{0};
  // The clock of not_after; a seam for tests.
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
};

// The largest access data file a sync writes; a larger document fails the
// sync: "error syncing access data: access data exceeds the limit of 1024
// MiB".
inline constexpr size_t kMaxAccessDataBytes = size_t{1} << 30;

// The bounds of a sync; the defaults are those the daemon uses. A seam for
// tests, which show the bounds with small values.
struct SyncLimits {
  size_t max_access_data_bytes = kMaxAccessDataBytes;
  userlist::StreamLimits stream;
  // The identity whose certificate, once expired, is named as the cause of
  // a failed request (identity::ExplainRequestFailure); none by default.
  identity::Paths identity;
};

// What one sync is asked to do. Only host_id and filename are required;
// every other member has a default that turns its feature off.
struct SyncRequest {
  // The host whose lists are fetched: /1.0/ssh/hosts/<host_id>/users and
  // .../sudoers, resolved against the client's base URL.
  std::string host_id;
  // The access data file to replace.
  std::string filename;
  // Records the temporary files while they exist (see base::TempFiles);
  // none when null.
  base::TempFiles* temps = nullptr;
  SyncLimits limits;
  // Conditional requests: when not null, each list is asked for
  // conditionally when it holds a validator for it, and it is updated with
  // the answers' validators (see sync).
  SyncValidators* validators = nullptr;
  // The lookup index written with the file; none when index.path is empty.
  IndexOptions index;
};

// Fetches the users and sudoers of request.host_id, converts them, and
// replaces request.filename with the document, atomically: readers see the
// old or the new file whole, never a mix, and a failed sync leaves the old
// file as it was. A new file gets mode 0644; an existing one keeps its mode
// and owner. Returns what was written.
//
// Each body is read as it arrives, in windows of whole users (see
// UserListReader, whose bounds apply, from request.limits.stream), and each
// user's profile goes to the temporary file at once: memory stays bounded
// whatever the lists hold. A raw copy of each body goes to an unnamed spill
// file in the directory of the file (else $TMPDIR or /tmp), read back only
// to word a syntax error or to read a body of an unusual shape whole. The
// sudoers are asked for once the users body ended well; the file is
// replaced only once both bodies were read and decoded whole.
//
// Conditional requests (request.validators not null): a list answering 304
// is the one the validator came from. When both answer 304 the file is left
// alone (not_modified set). When only one does, that one is asked for again
// in full before anything is written, so the file always equals what two
// unconditional requests give at that moment. On success the validators
// hold those of the answers (a list answering 404, or with no usable
// validator, has none); on any failure they are cleared. A 304 to a request
// that was not conditional fails the sync: "error syncing users access
// data: statusCode=304".
//
// The lookup index (request.index.path not empty; see nssindex::BuildIndex
// for what it serves) is written of the same accounts and groups, synced
// before the access data file is put in place and renamed into place right
// after it, so both come from the same sync; a sync that fails changes
// neither. The index is an addition that never fails the sync: when it
// cannot be built or written (the host's account files unreadable, its
// directory missing, the accounts beyond index.max_account_bytes: "error
// writing lookup index: accounts exceed the lookup index's memory limit of
// 64 MiB"), the old index is removed, so that no stale account stays
// served, and the reason is in SyncStats::index_error ("error writing
// lookup index: <error>").
//
// When both lists answer 304 nothing is written, except that an index with
// an expiry (index.max_age) is renewed once a quarter of its max age has
// passed since it was written or last renewed: a copy of it with not_after
// = now + max_age replaces it, as a new index would. So an index that is
// served has heard from the server within its max age, and one is renewed
// at most four times a max age. When it cannot be renewed (none there, not
// of this version), both lists are asked for again in full and a new index
// is written.
//
// Errors: those of doGetPosixUsers, unchanged (the decoding errors then
// also "error unmarshalling user access data: " followed by "user at index
// <i> exceeds the limit of 8 MiB", "value at user index <i> nested deeper
// than 10000 levels", "user list nested deeper than 10000 levels", "user
// list of unusual shape exceeds the limit of 16 MiB", "user list of unusual
// shape holds more than 131072 objects and arrays"), and "error syncing
// access data: <write error>" (also "access data exceeds the limit of 1024
// MiB", "out of memory", the spill file's errors, and "user list read more
// than twice" when the lists keep asking to be read again).
base::Result<SyncStats> sync(http::Client& client, const SyncRequest& request);

}  // namespace trel::sync

#endif  // TREL_SYNC_SYNC_H_
