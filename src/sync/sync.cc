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

// Stands for a failure whose error is kept aside (in SyncRun::failure) or
// for a reading to be started over; never shown.
base::Error Stopped() { return base::Error("sync stopped"); }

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

// One sync: the two requests, their bodies streamed through the reader into
// the document, each written as it comes.
class SyncRun {
 public:
  SyncRun(http::Client& client, const std::string& host_id, const std::string& filename,
          const SyncLimits& limits, const IndexOptions& index, base::TempFiles* temps)
      : client_(client),
        limits_(limits),
        index_(index),
        temps_(temps),
        dir_(base::DirName(filename)),
        users_url_(HostUrl(client, host_id, base::api::kUsers)),
        sudoers_url_(HostUrl(client, host_id, base::api::kSudoers)) {}

  // Writes the whole document to `write`, filling `stats` (changed aside).
  // A failure of the requests or of the bodies is kept in failure() and the
  // result is then Stopped(), as when the document is to be written again
  // (restart()); any other error is the writing's.
  base::Status Produce(const base::PieceWriter& write, SyncStats* stats) {
    failure_.reset();
    restart_ = false;
    try {
      return ProduceDocument(write, stats);
    } catch (const std::bad_alloc&) {
      // An allocation failure fails this sync, never the daemon.
      failure_ = base::Error("error syncing access data: out of memory");
      return Stopped();
    }
  }

  const std::optional<base::Error>& failure() const { return failure_; }
  bool restart() const { return restart_; }
  // The index written by the last Produce, waiting to be put in place.
  std::optional<nssindex::PendingFile>& pending_index() { return pending_index_; }

  void SetValidators(const SyncValidators& v) {
    users_.send = Keepable(v.users);
    sudoers_.send = Keepable(v.sudoers);
  }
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
  bool SudoersNotModified() const { return sudoers_.not_modified; }

  // Asks for the sudoers alone (the users answered 304): their body goes
  // to the spill file, decoded but not written anywhere yet.
  base::Status FetchSudoers() {
    failure_.reset();
    restart_ = false;
    try {
      return ReadList(sudoers_, sudoers_url_,
                      [](userlist::PosixUser&) { return base::Status::Ok(); });
    } catch (const std::bad_alloc&) {
      failure_ = base::Error("error syncing access data: out of memory");
      return Stopped();
    }
  }
  // The next reading asks for the users, or the sudoers, in full.
  void RefetchUsers() { users_ = Fetched{}; }
  void RefetchSudoers() { sudoers_ = Fetched{}; }

 private:
  base::Status ProduceDocument(const base::PieceWriter& write, SyncStats* stats) {
    *stats = SyncStats{};
    accounts_.clear();
    account_bytes_ = 0;
    pending_index_.reset();
    size_t written = 0;
    accessfile::DocumentWriter doc([&](std::string_view piece) -> base::Status {
      written += piece.size();
      if (written > limits_.max_access_data_bytes) {
        return base::Error("access data exceeds the limit of " +
                           base::SizeText(limits_.max_access_data_bytes));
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
      if (!index_.path.empty()) AddAccount(profile, user.user.display_name, sudoers);
      return doc.Profile(profile);
    };
    TREL_RETURN_IF_ERROR(ReadList(users_, users_url_, add));
    TREL_RETURN_IF_ERROR(doc.EndUsers());
    count = &stats->sudoers;
    sudoers = true;
    TREL_RETURN_IF_ERROR(ReadList(sudoers_, sudoers_url_, add));
    std::optional<std::vector<accessfile::Group>> sorted;
    if (!groups.empty()) sorted = SortedGroups(groups);
    stats->groups = sorted ? sorted->size() : 0;
    TREL_RETURN_IF_ERROR(doc.Finish(sorted));
    PrepareIndex(sorted, stats);
    return base::Status::Ok();
  }

  void AddAccount(const accessfile::LoginProfile& profile, const std::string& display_name,
                  bool sudoer) {
    const accessfile::PosixAccount& a = profile.posix_accounts.front();
    if (account_bytes_ > index_.max_account_bytes) return;
    accounts_.Add(a.username, a.uid, a.gid, display_name, a.home_dir, a.shell, a.groups, sudoer);
    account_bytes_ = accounts_.bytes() + accounts_.size() * nssindex::kIndexBytesPerAccount;
    if (account_bytes_ > index_.max_account_bytes) accounts_.clear();  // give the memory back now
  }

  // Builds the index of the accounts collected and writes it beside its
  // place; what goes wrong goes to stats->index_error, never to the sync.
  void PrepareIndex(const std::optional<std::vector<accessfile::Group>>& groups, SyncStats* stats) {
    if (index_.path.empty()) return;
    nssindex::AccountList accounts = std::move(accounts_);
    accounts_.clear();
    auto fail = [stats](const base::Error& e) {
      stats->index_error = base::Error::Wrap("error writing lookup index", e).Text();
    };
    if (account_bytes_ > index_.max_account_bytes) {
      return fail(base::Error("accounts exceed the lookup index's memory limit of " +
                              base::SizeText(index_.max_account_bytes)));
    }
    base::Result<nssindex::HostAccounts> host = nssindex::ReadHostAccounts(index_.host);
    if (!host.ok()) return fail(host.error());
    std::vector<nssindex::ManagedGroup> managed;
    if (groups) {
      for (const accessfile::Group& g : *groups) managed.push_back({g.name, g.gid});
    }
    base::Result<nssindex::WrittenIndex> built =
        nssindex::WriteIndex(std::move(accounts), managed, *host, index_.sudo, index_.path, temps_);
    if (!built.ok()) return fail(built.error());
    pending_index_ = std::move(built->file);
    stats->index_users = built->users;
    stats->index_groups = built->groups;
    stats->index_left_out = built->left_out.size();
    stats->index_note = nssindex::LeftOutSummary(built->left_out);
  }

  // Reads one list into `add`: from the server the first time, from its
  // spill file afterwards.
  base::Status ReadList(Fetched& list, const std::string& url, const UserSink& add) {
    bool add_failed = false;  // the writing failed, not the reading
    const UserSink sink = [&](userlist::PosixUser& user) {
      base::Status s = add(user);
      if (!s.ok()) add_failed = true;
      return s;
    };
    if (!list.done) {
      base::Result<userlist::SpillFile> spill = userlist::SpillFile::Create(dir_);
      if (!spill.ok()) {
        failure_ = base::Error::Wrap("error syncing access data", spill.error());
        return Stopped();
      }
      list.spill = std::move(spill).value();
      userlist::UserListReader reader(&*list.spill, limits_.stream, sink);
      long status = 0;
      bool piece_failed = false;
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
        if (!s.ok()) {
          failure_ = base::Error::Wrap("error syncing access data", s.error());
        } else {
          s = reader.Feed(piece);
        }
        if (!s.ok()) piece_failed = true;
        return s;
      };
      base::Status got = client_.Stream("GET", url, "", handler);
      list.done = true;
      if (!got.ok()) {
        if (piece_failed) return got;
        // An expired identity shows as an alert or a reset; say what it is.
        failure_ =
            base::Error::Wrap("error syncing user access data",
                              identity::ExplainRequestFailure(
                                  got.error(), std::chrono::system_clock::now(), limits_.identity));
        return Stopped();
      }
      if (status == 404) {
        list.empty = true;
        list.got = {};
        return base::Status::Ok();
      }
      if (status == 304 && conditional) {
        // Unchanged since the validator's answer: nothing to read, and the
        // document cannot be written from this answer.
        list.not_modified = true;
        return Stopped();
      }
      if (status >= 400 || status == 304) {
        failure_ =
            base::Error(fmt::format("error syncing users access data: statusCode={}", status));
        return Stopped();
      }
      return Finish(list, reader.Finish(), add_failed);
    }
    if (list.empty) return base::Status::Ok();
    userlist::UserListReader reader(&*list.spill, limits_.stream, sink);
    if (list.read_whole) return Decoded(reader.ReadWhole(), add_failed);
    base::Status fed =
        list.spill->ForEachPiece([&reader](std::string_view piece) { return reader.Feed(piece); });
    if (!fed.ok()) return Decoded(fed, add_failed);
    return Finish(list, reader.Finish(), add_failed);
  }

  base::Status Finish(Fetched& list, base::Result<userlist::UserListReader::Outcome> outcome,
                      bool add_failed) {
    if (!outcome.ok()) return Decoded(outcome.error(), add_failed);
    if (*outcome == userlist::UserListReader::Outcome::kReadWhole) {
      list.read_whole = true;
      restart_ = true;
      return Stopped();
    }
    return base::Status::Ok();
  }

  // The result of a reading: the writing's error as it is, the reading's
  // kept as the sync's failure.
  base::Status Decoded(base::Status s, bool add_failed) {
    if (s.ok() || add_failed) return s;
    failure_ = base::Error::Wrap("error unmarshalling user access data", s.error());
    return Stopped();
  }

  http::Client& client_;
  const SyncLimits limits_;
  const IndexOptions& index_;
  base::TempFiles* const temps_;
  nssindex::AccountList accounts_;  // of the document being written
  size_t account_bytes_ = 0;        // their cost, as kMaxIndexAccountBytes counts it
  std::optional<nssindex::PendingFile> pending_index_;
  const std::string dir_;
  const std::string users_url_;
  const std::string sudoers_url_;
  Fetched users_;
  Fetched sudoers_;
  std::optional<base::Error> failure_;
  bool restart_ = false;
};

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
    if (::unlink(index.path.c_str()) != 0 && errno != ENOENT) {
      stats->index_error += "; " + base::Error::Path("unlink", index.path, errno).Text();
    }
  }
}

base::Result<SyncStats> SyncWithin(http::Client& client, const std::string& host_id,
                                   const std::string& filename, base::TempFiles* temps,
                                   const SyncLimits& limits, SyncValidators* validators,
                                   const IndexOptions& index) {
  SyncRun run(client, host_id, filename, limits, index, temps);
  if (validators != nullptr) run.SetValidators(*validators);
  // A reading restarts at most once a list (see UserListReader::Outcome),
  // and a list answering 304 is asked for again in full at most once.
  for (int attempt = 0; attempt < 5; ++attempt) {
    SyncStats stats;
    bool produced = false;
    auto comparer = std::make_unique<ContentComparer>(filename);
    auto produce = [&](const base::PieceWriter& write) {
      produced = true;
      return run.Produce(
          [&](std::string_view piece) {
            comparer->Feed(piece);
            return write(piece);
          },
          &stats);
    };
    base::Status s = base::WriteFileAtomicWith(filename, 0644, produce, temps);
    if (!produced && !s.ok()) {
      // No temporary file: the requests still go, so that their failures
      // come first, as they always did.
      for (int again = 0; again < 3; ++again) {
        static_cast<void>(run.Produce([](std::string_view) { return base::Status::Ok(); }, &stats));
        if (!run.restart()) break;
      }
      if (run.failure()) return *run.failure();
      return base::Error::Wrap("error syncing access data", s.error());
    }
    if (run.failure()) return *run.failure();
    if (run.restart()) continue;
    if (run.UsersNotModified()) {
      // Whether the sudoers changed decides between leaving the file and
      // asking for the users in full.
      if (base::Status got = run.FetchSudoers(); !got.ok() && run.failure()) {
        return *run.failure();
      }
      if (run.SudoersNotModified()) {
        if (validators != nullptr) *validators = run.Validators();
        SyncStats unchanged;
        unchanged.not_modified = true;
        return unchanged;
      }
      run.RefetchUsers();
      continue;
    }
    if (run.SudoersNotModified()) {
      run.RefetchSudoers();
      continue;
    }
    if (!s.ok()) return base::Error::Wrap("error syncing access data", s.error());
    stats.changed = comparer->Differs();
    PlaceIndex(index, run.pending_index(), &stats);
    if (validators != nullptr) *validators = run.Validators();
    return stats;
  }
  if (validators != nullptr) *validators = SyncValidators{};
  return base::Error("error syncing access data: user list read more than twice");
}

}  // namespace

base::Result<SyncStats> sync(http::Client& client, const std::string& host_id,
                             const std::string& filename, base::TempFiles* temps) {
  return sync::sync(client, host_id, filename, temps, SyncLimits{}, nullptr, IndexOptions{});
}

base::Result<SyncStats> sync(http::Client& client, const std::string& host_id,
                             const std::string& filename, base::TempFiles* temps,
                             const SyncLimits& limits) {
  return sync::sync(client, host_id, filename, temps, limits, nullptr, IndexOptions{});
}

base::Result<SyncStats> sync(http::Client& client, const std::string& host_id,
                             const std::string& filename, base::TempFiles* temps,
                             const SyncLimits& limits, SyncValidators* validators) {
  return sync::sync(client, host_id, filename, temps, limits, validators, IndexOptions{});
}

base::Result<SyncStats> sync(http::Client& client, const std::string& host_id,
                             const std::string& filename, base::TempFiles* temps,
                             const SyncLimits& limits, const IndexOptions& index) {
  return sync::sync(client, host_id, filename, temps, limits, nullptr, index);
}

base::Result<SyncStats> sync(http::Client& client, const std::string& host_id,
                             const std::string& filename, base::TempFiles* temps,
                             const SyncLimits& limits, SyncValidators* validators,
                             const IndexOptions& index) {
  base::Result<SyncStats> done = base::Error("error syncing access data: out of memory");
  try {
    done = SyncWithin(client, host_id, filename, temps, limits, validators, index);
  } catch (const std::bad_alloc&) {
  }
  // Validators stand for a file this sync may not have written.
  if (!done.ok() && validators != nullptr) *validators = SyncValidators{};
  return done;
}

}  // namespace trel::sync
