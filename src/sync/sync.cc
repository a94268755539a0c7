#include "sync/sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>

#include "base/api_paths.h"
#include "base/file.h"
#include "base/path.h"
#include "base/size_text.h"
#include "base/unique_fd.h"
#include "base/url.h"
#include "identity/validity.h"
#include "http/response.h"
#include "sync/convert.h"
#include "userlist/spill_file.h"
#include "userlist/user_list_stream.h"

namespace trel::sync {

namespace {

std::string HostUrl(const http::Client& client, const std::string& host_id, std::string_view last) {
  base::Url ref;
  ref.path = base::JoinPath({base::api::kPrefix, base::api::kHosts, host_id, last});
  return client.ResolveReference(ref).ToString();
}

// Follows a new document piece by piece and tells whether it differs from
// what the file held, reading the old content alongside instead of keeping
// a copy of it (the file can be tens of megabytes). Only what the
// replacement keeps counts as the old file (see base::WriteFileAtomicWith):
// a link in its place is not followed, even for reading, and differs.
class ContentComparer {
 public:
  explicit ContentComparer(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW)) {
    struct stat st {};
    differs_ = !fd_ || ::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1;
  }

  void Feed(std::string_view piece) {
    while (!differs_ && !piece.empty()) {
      const size_t want = std::min(piece.size(), sizeof(buf_));
      const size_t got = ReadOld(want);
      if (got != want || std::memcmp(buf_, piece.data(), want) != 0) differs_ = true;
      piece.remove_prefix(want);
    }
  }

  // Whether the whole document differed; call once the last piece went by.
  bool Differs() {
    if (!differs_ && ReadOld(1) != 0) differs_ = true;  // the old file was longer
    return differs_;
  }

 private:
  // Reads up to `n` bytes of the old file into buf_; fewer only at its end.
  size_t ReadOld(size_t n) {
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(fd_.get(), buf_ + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;  // an unreadable file counts as changed
      got += static_cast<size_t>(r);
    }
    return got;
  }

  base::UniqueFd fd_;
  bool differs_ = false;
  char buf_[65536];
};

}  // namespace

// Bodies come with the spare bytes the decoder reads past their end, so it
// reads them where they are.
static_assert(http::kBodySpare >= userlist::kBodyPadding);

base::Result<userlist::PosixUsers> doGetPosixUsers(http::Client& client, const std::string& url,
                                                   const identity::Paths& identity) {
  base::Result<http::Response> got = client.Do("GET", url, "");
  if (!got.ok()) {
    // An expired identity shows as an alert or a reset; say what it is.
    return base::Error::Wrap(
        "error syncing user access data",
        identity::ExplainRequestFailure(got.error(), std::chrono::system_clock::now(), identity));
  }
  http::Response resp = std::move(got).value();
  if (resp.status == 404) return userlist::PosixUsers{};
  if (resp.status >= 400) {
    return base::Error(fmt::format("error syncing users access data: statusCode={}", resp.status));
  }
  base::Result<userlist::PosixUsers> users = userlist::DecodePosixUsersInPlace(&resp.body);
  if (!users.ok()) return base::Error::Wrap("error unmarshalling user access data", users.error());
  return users;
}

accessfile::HostData MakeHostData(userlist::PosixUsers users, userlist::PosixUsers sudoers) {
  GroupMap groups;
  accessfile::HostData data;
  data.users = convert(std::move(users.posix_users), groups);
  data.sudoers = convert(std::move(sudoers.posix_users), groups);
  if (!groups.empty()) data.groups = SortedGroups(groups);
  return data;
}

namespace {

// The not_after of an index written now (see IndexOptions::max_age): 0
// without an expiry.
uint64_t NotAfter(const IndexOptions& index) {
  if (index.max_age.count() <= 0) return 0;
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(index.now().time_since_epoch()).count();
  return static_cast<uint64_t>(std::max<int64_t>(now, 0)) +
         static_cast<uint64_t>(index.max_age.count());
}

// A validator worth sending back: short, and nothing that could not go in
// a header field.
bool Usable(std::string_view value) {
  if (value.empty() || value.size() > 1024) return false;
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

http::Validators Keepable(const http::Validators& v) {
  http::Validators kept;
  if (Usable(v.etag)) {
    kept.etag = v.etag;
  } else if (Usable(v.last_modified)) {
    kept.last_modified = v.last_modified;
  }
  return kept;
}

// What reading a list, or both lists into the document, came to.
class [[nodiscard]] ReadOutcome {
 public:
  enum class Kind {
    kRead,         // decoded whole, every user handed on
    kNotModified,  // 304 to a conditional request: nothing was read
    // The list turned out to be of an unusual shape (see
    // UserListReader::Outcome::kReadWhole): what was handed on is to be
    // dropped, and the list read again, whole, from its spill file.
    kReadAgainWhole,
    kFailed,  // the sync fails with error()
  };

  static ReadOutcome Read() { return ReadOutcome(Kind::kRead); }
  static ReadOutcome NotModified() { return ReadOutcome(Kind::kNotModified); }
  static ReadOutcome ReadAgainWhole() { return ReadOutcome(Kind::kReadAgainWhole); }
  static ReadOutcome Failed(base::Error error) {
    ReadOutcome o(Kind::kFailed);
    o.error_ = std::move(error);
    return o;
  }
  // The writing of the document failed: "error syncing access data: <e>".
  static ReadOutcome WriteFailed(const base::Error& e) {
    return Failed(base::Error::Wrap("error syncing access data", e));
  }

  Kind kind() const { return kind_; }
  // The sync's error as it returns it; for kFailed only.
  const base::Error& error() const { return *error_; }

 private:
  explicit ReadOutcome(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::optional<base::Error> error_;
};

// One list's answer, kept for a second reading of the document.
struct Fetched {
  http::Validators send;      // what the request asks with; empty: unconditional
  http::Validators got;       // the answer's, usable ones only
  bool not_modified = false;  // 304 to a conditional request
  bool done = false;          // the request was made and its body read
  bool empty = false;         // 404: no users
  std::optional<userlist::SpillFile> spill;
  bool read_whole = false;  // the streamed reading asked for the whole one
};

// The users or sudoers of the document being written.
using UserSink = std::function<base::Status(userlist::PosixUser& user)>;

// Hands each user on to a sink and remembers whether the sink failed, so
// that the writing's error is told apart from the reading's.
class WatchedSink {
 public:
  explicit WatchedSink(const UserSink& add)
      : sink_([this, &add](userlist::PosixUser& user) {
          base::Status s = add(user);
          if (!s.ok()) failed_ = true;
          return s;
        }) {}
  WatchedSink(const WatchedSink&) = delete;
  WatchedSink& operator=(const WatchedSink&) = delete;

  const UserSink& sink() const { return sink_; }
  bool failed() const { return failed_; }

 private:
  bool failed_ = false;
  UserSink sink_;
};

// One sync: the two requests, their bodies streamed through the reader into
// the document, each written as it comes.
class SyncRun {
 public:
  SyncRun(http::Client& client, const SyncRequest& request)
      : client_(client),
        request_(request),
        dir_(base::DirName(request.filename)),
        users_url_(HostUrl(client, request.host_id, base::api::kUsers)),
        sudoers_url_(HostUrl(client, request.host_id, base::api::kSudoers)) {
    if (request.validators != nullptr) {
      users_.send = Keepable(request.validators->users);
      sudoers_.send = Keepable(request.validators->sudoers);
    }
  }

  // Reads both lists into the document and writes it to `write`, filling
  // `stats` (changed aside). kNotModified: one of the lists answered 304
  // (see UsersNotModified), and the document was not written whole.
  ReadOutcome Produce(const base::PieceWriter& write, SyncStats* stats) {
    try {
      return ProduceDocument(write, stats);
    } catch (const std::bad_alloc&) {
      // An allocation failure fails this sync, never the daemon.
      return ReadOutcome::Failed(base::Error("error syncing access data: out of memory"));
    }
  }

  // The index written by the last Produce, waiting to be put in place.
  std::optional<nssindex::PendingFile>& pending_index() { return pending_index_; }

  // The answers' validators, for a list that answered 304 those it was
  // asked with (or the 304's own when it carried any).
  SyncValidators Validators() const {
    auto of = [](const Fetched& list) {
      if (!list.not_modified) return list.got;
      http::Validators renewed = list.got;
      return renewed.etag.empty() && renewed.last_modified.empty() ? list.send : renewed;
    };
    return SyncValidators{of(users_), of(sudoers_)};
  }
  bool UsersNotModified() const { return users_.not_modified; }

  // Asks for the sudoers alone (the users answered 304): their body goes
  // to the spill file, decoded but not written anywhere yet.
  ReadOutcome FetchSudoers() {
    try {
      return ReadList(sudoers_, sudoers_url_,
                      [](userlist::PosixUser&) { return base::Status::Ok(); });
    } catch (const std::bad_alloc&) {
      return ReadOutcome::Failed(base::Error("error syncing access data: out of memory"));
    }
  }
  // The next reading asks for the users, or the sudoers, in full.
  void RefetchUsers() { users_ = Fetched{}; }
  void RefetchSudoers() { sudoers_ = Fetched{}; }

 private:
  ReadOutcome ProduceDocument(const base::PieceWriter& write, SyncStats* stats) {
    const SyncLimits& limits = request_.limits;
    *stats = SyncStats{};
    accounts_.clear();
    account_bytes_ = 0;
    pending_index_.reset();
    size_t written = 0;
    accessfile::DocumentWriter doc([&](std::string_view piece) -> base::Status {
      written += piece.size();
      if (written > limits.max_access_data_bytes) {
        return base::Error("access data exceeds the limit of " +
                           base::SizeText(limits.max_access_data_bytes));
      }
      return write(piece);
    });
    GroupMap groups;
    size_t* count = &stats->users;
    bool sudoers = false;
    accessfile::LoginProfile profile;  // reused from user to user
    const UserSink add = [&](userlist::PosixUser& user) {
      ++*count;
      ConvertUserInto(user, groups, &profile);
      if (!request_.index.path.empty()) AddAccount(profile, user.user.display_name, sudoers);
      return doc.Profile(profile);
    };
    if (ReadOutcome users = ReadList(users_, users_url_, add);
        users.kind() != ReadOutcome::Kind::kRead) {
      return users;
    }
    if (base::Status s = doc.EndUsers(); !s.ok()) return ReadOutcome::WriteFailed(s.error());
    count = &stats->sudoers;
    sudoers = true;
    if (ReadOutcome read = ReadList(sudoers_, sudoers_url_, add);
        read.kind() != ReadOutcome::Kind::kRead) {
      return read;
    }
    std::optional<std::vector<accessfile::Group>> sorted;
    if (!groups.empty()) sorted = SortedGroups(groups);
    stats->groups = sorted ? sorted->size() : 0;
    if (base::Status s = doc.Finish(sorted); !s.ok()) return ReadOutcome::WriteFailed(s.error());
    PrepareIndex(sorted, stats);
    return ReadOutcome::Read();
  }

  void AddAccount(const accessfile::LoginProfile& profile, const std::string& display_name,
                  bool sudoer) {
    const IndexOptions& index = request_.index;
    const accessfile::PosixAccount& a = profile.posix_accounts.front();
    if (account_bytes_ > index.max_account_bytes) return;
    accounts_.Add(a.username, a.uid, a.gid, display_name, a.home_dir, a.shell, a.groups, sudoer);
    account_bytes_ = accounts_.bytes() + accounts_.size() * nssindex::kIndexBytesPerAccount;
    if (account_bytes_ > index.max_account_bytes) accounts_.clear();  // give the memory back now
  }

  // Builds the index of the accounts collected and writes it beside its
  // place; what goes wrong goes to stats->index_error, never to the sync.
  void PrepareIndex(const std::optional<std::vector<accessfile::Group>>& groups, SyncStats* stats) {
    const IndexOptions& index = request_.index;
    if (index.path.empty()) return;
    nssindex::AccountList accounts = std::move(accounts_);
    accounts_.clear();
    auto fail = [stats](const base::Error& e) {
      stats->index_error = base::Error::Wrap("error writing lookup index", e).Text();
    };
    if (account_bytes_ > index.max_account_bytes) {
      return fail(base::Error("accounts exceed the lookup index's memory limit of " +
                              base::SizeText(index.max_account_bytes)));
    }
    base::Result<nssindex::HostAccounts> host = nssindex::ReadHostAccounts(index.host);
    if (!host.ok()) return fail(host.error());
    nssindex::ApplyRules(index.rules, &*host);
    std::vector<nssindex::ManagedGroup> managed;
    if (groups) {
      for (const accessfile::Group& g : *groups) managed.push_back({g.name, g.gid});
    }
    base::Result<nssindex::WrittenIndex> built =
        nssindex::WriteIndex(std::move(accounts), managed, *host, index.sudo, index.path,
                             request_.temps, nssindex::IndexStamp{.not_after = NotAfter(index)});
    if (!built.ok()) return fail(built.error());
    pending_index_ = std::move(built->file);
    stats->index_users = built->users;
    stats->index_groups = built->groups;
    stats->index_left_out = built->left_out.size();
    stats->index_note = nssindex::LeftOutSummary(built->left_out);
    stats->duplicate_note = nssindex::DuplicateSummary(built->duplicates);
    stats->index_left_out_digest = nssindex::LeftOutDigest(built->left_out);
    stats->index_sudoer_uids = std::move(built->sudoer_uids);
    stats->index_left_out_entries = std::move(built->left_out);
  }

  // Reads one list into `add`: from the server the first time, from its
  // spill file afterwards.
  ReadOutcome ReadList(Fetched& list, const std::string& url, const UserSink& add) {
    if (!list.done) return FetchList(list, url, add);
    if (list.not_modified) return ReadOutcome::NotModified();
    if (list.empty) return ReadOutcome::Read();
    WatchedSink sink(add);
    userlist::UserListReader reader(&*list.spill, request_.limits.stream, sink.sink());
    if (list.read_whole) return Decoded(reader.ReadWhole(), sink);
    base::Status fed =
        list.spill->ForEachPiece([&reader](std::string_view piece) { return reader.Feed(piece); });
    if (!fed.ok()) return Decoded(fed, sink);
    return Finish(list, reader.Finish(), sink);
  }

  // Asks the server for the list, conditionally when `list.send` holds a
  // validator, streaming its body through the reader into `add` and into
  // a new spill file.
  ReadOutcome FetchList(Fetched& list, const std::string& url, const UserSink& add) {
    base::Result<userlist::SpillFile> spill = userlist::SpillFile::Create(dir_);
    if (!spill.ok()) return ReadOutcome::WriteFailed(spill.error());
    list.spill = std::move(spill).value();
    WatchedSink sink(add);
    userlist::UserListReader reader(&*list.spill, request_.limits.stream, sink.sink());
    long status = 0;
    // The spill file's or the writing's failure, which ends the stream.
    std::optional<base::Error> piece_error;
    http::StreamHandler handler;
    const bool conditional = !list.send.etag.empty() || !list.send.last_modified.empty();
    if (!list.send.etag.empty()) {
      handler.headers.push_back({"If-None-Match", list.send.etag});
    } else if (!list.send.last_modified.empty()) {
      handler.headers.push_back({"If-Modified-Since", list.send.last_modified});
    }
    handler.on_validators = [&list](const http::Validators& v) { list.got = Keepable(v); };
    handler.on_status = [&status](long s) {
      status = s;
      return s != 404 && s != 304 && s < 400;
    };
    handler.on_piece = [&](std::string_view piece) -> base::Status {
      base::Status s = list.spill->Append(piece);
      if (s.ok()) s = reader.Feed(piece);  // fails with the writing's error only
      if (!s.ok()) piece_error = s.error();
      return s;
    };
    base::Status got = client_.Stream("GET", url, "", handler);
    list.done = true;
    if (piece_error) return ReadOutcome::WriteFailed(*piece_error);
    if (!got.ok()) {
      // An expired identity shows as an alert or a reset; say what it is.
      return ReadOutcome::Failed(base::Error::Wrap(
          "error syncing user access data",
          identity::ExplainRequestFailure(got.error(), std::chrono::system_clock::now(),
                                          request_.limits.identity)));
    }
    if (status == 404) {
      list.empty = true;
      list.got = {};
      return ReadOutcome::Read();
    }
    if (status == 304 && conditional) {
      // Unchanged since the validator's answer: nothing to read, and the
      // document cannot be written from this answer.
      list.not_modified = true;
      return ReadOutcome::NotModified();
    }
    if (status >= 400 || status == 304) {
      return ReadOutcome::Failed(
          base::Error(fmt::format("error syncing users access data: statusCode={}", status)));
    }
    return Finish(list, reader.Finish(), sink);
  }

  ReadOutcome Finish(Fetched& list, base::Result<userlist::UserListReader::Outcome> outcome,
                     const WatchedSink& sink) {
    if (!outcome.ok()) return Decoded(outcome.error(), sink);
    if (*outcome == userlist::UserListReader::Outcome::kReadWhole) {
      list.read_whole = true;
      return ReadOutcome::ReadAgainWhole();
    }
    return ReadOutcome::Read();
  }

  // The result of a reading: the writing's error wrapped as a write error,
  // the reading's as a decoding one.
  static ReadOutcome Decoded(base::Status s, const WatchedSink& sink) {
    if (s.ok()) return ReadOutcome::Read();
    if (sink.failed()) return ReadOutcome::WriteFailed(s.error());
    return ReadOutcome::Failed(
        base::Error::Wrap("error unmarshalling user access data", s.error()));
  }

  http::Client& client_;
  const SyncRequest& request_;
  nssindex::AccountList accounts_;  // of the document being written
  size_t account_bytes_ = 0;        // their cost, as kMaxIndexAccountBytes counts it
  std::optional<nssindex::PendingFile> pending_index_;
  const std::string dir_;
  const std::string users_url_;
  const std::string sudoers_url_;
  Fetched users_;
  Fetched sudoers_;
};

// Whether the index in place, with both lists unchanged, is due to be
// renewed (see sync), and renews it. Returns false when it is due but
// cannot be renewed.
bool RenewIndexIfDue(const IndexOptions& index, base::TempFiles* temps) {
  if (index.path.empty() || index.max_age.count() <= 0) return true;
  base::Result<uint64_t> not_after = nssindex::IndexNotAfter(index.path);
  if (!not_after.ok()) return false;
  const uint64_t renewed = NotAfter(index);
  // Written (or renewed) less than a quarter of the max age ago.
  const auto quarter = static_cast<uint64_t>(index.max_age.count()) / 4;
  if (*not_after != 0 && *not_after > renewed - std::min(renewed, quarter)) return true;
  base::Result<nssindex::PendingFile> copy = nssindex::RenewIndex(index.path, renewed, temps);
  return copy.ok() && copy->Commit().ok();
}

// Puts the index written with the file in place, or removes the old one
// when none could be written.
void PlaceIndex(const IndexOptions& index, std::optional<nssindex::PendingFile>& pending,
                SyncStats* stats) {
  if (index.path.empty()) return;
  if (pending && stats->index_error.empty()) {
    base::Status s = pending->Commit();
    if (!s.ok())
      stats->index_error = base::Error::Wrap("error writing lookup index", s.error()).Text();
  }
  pending.reset();
  if (!stats->index_error.empty()) {
    stats->index_users = stats->index_groups = stats->index_left_out = 0;
    stats->index_note.clear();
    stats->index_left_out_entries.clear();
    stats->index_left_out_digest = 0;
    stats->index_sudoer_uids.clear();
    if (base::Status removed = nssindex::RemoveIndex(index.path); !removed.ok()) {
      stats->index_error += "; " + removed.error().Text();
    }
  }
}

// How often the lists may be read again. A list is read whole at most once
// (its reader asks for that at most once, see UserListReader::Outcome), and
// after a 304 at most one list is asked for again in full: the other one
// answered in full already, or answered 304 too and the file stays.
constexpr int kMaxReadsAgainWhole = 2;  // one a list
constexpr int kMaxRefetches = 1;

base::Result<SyncStats> SyncWithin(http::Client& client, const SyncRequest& request) {
  SyncRun run(client, request);
  int reads_again_whole = 0;
  int refetches = 0;
  for (;;) {
    // When the temporary file cannot be made, the lists are still read,
    // so that their failures come first, as they always did.
    base::Result<base::FileReplacement> file =
        base::FileReplacement::Begin(request.filename, 0644, request.temps);
    auto comparer = std::make_unique<ContentComparer>(request.filename);
    const base::PieceWriter write = [&](std::string_view piece) -> base::Status {
      if (!file.ok()) return base::Status::Ok();
      comparer->Feed(piece);
      return file->Write(piece);
    };
    SyncStats stats;
    const ReadOutcome outcome = run.Produce(write, &stats);
    if (outcome.kind() == ReadOutcome::Kind::kFailed) return outcome.error();
    if (outcome.kind() == ReadOutcome::Kind::kReadAgainWhole) {
      if (++reads_again_whole > kMaxReadsAgainWhole) break;
      continue;
    }
    if (!file.ok()) return base::Error::Wrap("error syncing access data", file.error());
    if (outcome.kind() == ReadOutcome::Kind::kNotModified) {
      if (run.UsersNotModified()) {
        // Whether the sudoers changed decides between leaving the file and
        // asking for the users in full.
        const ReadOutcome sudoers = run.FetchSudoers();
        if (sudoers.kind() == ReadOutcome::Kind::kFailed) return sudoers.error();
        if (sudoers.kind() == ReadOutcome::Kind::kNotModified &&
            !RenewIndexIfDue(request.index, request.temps)) {
          // No index to renew: both lists in full, for a new one.
          run.RefetchUsers();
          run.RefetchSudoers();
          if (++refetches > kMaxRefetches) break;
          continue;
        }
        if (sudoers.kind() == ReadOutcome::Kind::kNotModified) {
          if (request.validators != nullptr) *request.validators = run.Validators();
          SyncStats unchanged;
          unchanged.not_modified = true;
          return unchanged;
        }
        run.RefetchUsers();
      } else {
        run.RefetchSudoers();
      }
      if (++refetches > kMaxRefetches) break;
      continue;
    }

    if (base::Status s = file->Commit(); !s.ok()) {
      return base::Error::Wrap("error syncing access data", s.error());
    }
    stats.changed = comparer->Differs();
    PlaceIndex(request.index, run.pending_index(), &stats);
    if (request.validators != nullptr) *request.validators = run.Validators();
    return stats;
  }
  return base::Error("error syncing access data: user list read more than twice");
}

}  // namespace

base::Result<SyncStats> sync(http::Client& client, const SyncRequest& request) {
  base::Result<SyncStats> done = base::Error("error syncing access data: out of memory");
  try {
    done = SyncWithin(client, request);
  } catch (const std::bad_alloc&) {
  }
  // Validators stand for a file this sync may not have written.
  if (!done.ok() && request.validators != nullptr) *request.validators = SyncValidators{};
  return done;
}

}  // namespace trel::sync
