#include "spool/drain.h"

#include <algorithm>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/file.h"
#include "base/quote.h"
#include "base/size_text.h"

namespace trel::spool {

namespace {

using std::chrono::milliseconds;

// The records of the file as it is now, under the shared lock.
base::Result<std::string> Load(Dir& dir, const DrainOptions& o) {
  TREL_RETURN_IF_ERROR(dir.Lock(/*exclusive=*/false, o.lock_wait));
  TREL_ASSIGN_OR_RETURN(base::UniqueFd fd, dir.OpenFile(Dir::Mode::kRead));
  if (!fd) return std::string();
  TREL_ASSIGN_OR_RETURN(Content content, ReadContent(fd.get(), dir.FilePath(), ReadCap(o.limits)));
  if (content.skipped > 0 && o.log) {
    o.log(base::LogLevel::kWarning,
          fmt::format("session spool {}: {} bytes of the oldest records skipped (file over {})",
                      dir.path(), content.skipped, base::SizeText(ReadCap(o.limits))));
  }
  return std::move(content.data);
}

// Counts the waiting records of `data` (whole lines) and the age of the
// oldest.
void Count(std::string_view data, const DrainOptions& o, DrainResult* r) {
  r->waiting = 0;
  r->oldest_age.reset();
  std::string_view line;
  while (NextLine(&data, &line)) {
    auto record = TryParseRecord(line);
    if (!record) continue;
    if (r->waiting++ == 0) {
      const auto age = o.now() - record->first;
      r->oldest_age =
          std::max(std::chrono::seconds(0), std::chrono::duration_cast<std::chrono::seconds>(age));
    }
  }
}

// The lines a drain dealt with, by count; views into the content it read.
using Done = std::map<std::string_view, size_t, std::less<>>;

// Rewrites the file without `done` (each line taken out once), keeping
// whatever was appended meanwhile; counts what is left. The count runs after
// the lock is dropped: appends need not wait for it.
base::Status Remove(Dir& dir, Done done, const DrainOptions& o, DrainResult* r) {
  TREL_RETURN_IF_ERROR(dir.Lock(/*exclusive=*/true, o.lock_wait));
  TREL_ASSIGN_OR_RETURN(base::UniqueFd fd, dir.OpenFile(Dir::Mode::kRead));
  std::string data;
  if (!fd) {
    // Removed meanwhile: nothing to take out, nothing waits.
    dir.Unlock();
    Count({}, o, r);
    return base::Status::Ok();
  }
  {
    TREL_ASSIGN_OR_RETURN(Content content,
                          ReadContent(fd.get(), dir.FilePath(), ReadCap(o.limits)));
    data = std::move(content.data);
    // Grown past the cap since it was read: the rewrite keeps the newest
    // part, as an append over the bounds would.
    if (content.skipped > 0 && o.log) {
      o.log(base::LogLevel::kWarning,
            fmt::format("session spool {}: {} bytes of the oldest records dropped (file over {})",
                        dir.path(), content.skipped, base::SizeText(ReadCap(o.limits))));
    }
  }
  std::string out;
  out.reserve(data.size());  // never more than what was read
  std::string_view rest = data;
  std::string_view line;
  while (NextLine(&rest, &line)) {
    auto it = done.find(line);
    if (it != done.end() && it->second > 0) {
      --it->second;
      continue;
    }
    out.append(line);
    out += '\n';
  }
  // A torn last line is an append cut by a crash: it goes with the rewrite.
  TREL_RETURN_IF_ERROR(base::WriteFileAtomic(dir.FilePath(), out, 0600, o.temps));
  dir.Unlock();
  Count(out, o, r);
  return base::Status::Ok();
}

}  // namespace

bool Retryable(long status) { return status == 408 || status == 429 || status >= 500; }

base::Result<DrainResult> Drain(const std::string& dir_path, const Sender& send,
                                const DrainOptions& o) {
  TREL_ASSIGN_OR_RETURN(Dir dir, Dir::Open(dir_path, /*create=*/true));
  DrainResult r;
  // The last records sent could not be taken out: nothing goes until the
  // file can be rewritten again, or they would go at every drain.
  if (o.rewrite_first) TREL_RETURN_IF_ERROR(Remove(dir, {}, o, &r));
  TREL_ASSIGN_OR_RETURN(const std::string data, Load(dir, o));
  // No lock is held while sending: logins append meanwhile.
  dir.Unlock();
  if (data.empty()) return r;

  // A spool that cannot be rewritten would have its records sent again at
  // every drain; they wait until it can.
  if (base::Status s = dir.CheckWritable(); !s.ok()) {
    Count(data, o, &r);
    r.stopped = "records could not be taken out: " + s.error().Text();
    return r;
  }

  Done done;
  size_t sent = 0;
  std::string first_unreadable;
  const auto until = o.steady_now() + o.max_time;
  std::string_view rest = data;
  std::string_view line;
  while (NextLine(&rest, &line)) {
    // Checked for every line, not only before a send: a spool of garbage
    // must not hold the daemon past the limit either.
    if (o.steady_now() >= until) {
      r.stopped = "time limit";
      break;
    }
    // Only the first unreadable line's reason is logged: the others are
    // only counted, which is cheap.
    auto record = TryParseRecord(line, r.malformed == 0 ? &first_unreadable : nullptr);
    if (!record) {
      // Those past the bound stay for a later drain.
      if (r.malformed == o.max_unreadable) continue;
      ++r.malformed;
      ++done[line];
      continue;
    }
    if (sent == o.max_records) {
      r.stopped = "record limit";
      break;
    }
    ++sent;
    // A request started in time gets its whole limit: one cut short by the
    // drain's end would often have reached the server, and go twice.
    base::Result<Answer> answer = send(*record, o.request_timeout);
    if (!answer.ok()) {
      r.stopped = answer.error().Text();
      break;
    }
    if (Retryable(answer->status)) {
      r.stopped = fmt::format("status {}", answer->status);
      break;
    }
    ++done[line];
    if (answer->status >= 200 && answer->status < 300) {
      ++r.delivered;
      continue;
    }
    ++r.refused;
    if (o.log) {
      o.log(base::LogLevel::kError,
            fmt::format("session spool {}: dropped {} {} (first tried {}): status={}, body={}",
                        dir_path, record->method, record->path, FormatTime(record->first),
                        answer->status, base::Clip(answer->body)));
    }
  }
  // One line however many there were: a spool of garbage must not flood
  // the log.
  if (r.malformed > 0 && o.log) {
    o.log(base::LogLevel::kWarning,
          fmt::format("session spool {}: dropped {} unreadable line{}, the first: {}", dir_path,
                      r.malformed, r.malformed == 1 ? "" : "s", first_unreadable));
  }

  if (done.empty() && data.back() == '\n') {
    Count(data, o, &r);
    return r;
  }
  TREL_RETURN_IF_ERROR(Remove(dir, std::move(done), o, &r));
  return r;
}

std::string Summary(const std::string& dir, const DrainResult& r) {
  std::string s = fmt::format("session spool {}: {} delivered", dir, r.delivered);
  if (r.refused > 0) s += fmt::format(", {} refused", r.refused);
  if (r.malformed > 0) s += fmt::format(", {} unreadable", r.malformed);
  s += fmt::format(", {} waiting", r.waiting);
  if (r.oldest_age) s += fmt::format(", oldest {} old", base::FormatDuration(*r.oldest_age));
  if (!r.stopped.empty()) s += ", stopped: " + r.stopped;
  return s;
}

}  // namespace trel::spool
