#include "spool/drain.h"

#include <algorithm>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/file.h"
#include "base/quote.h"
#include "base/url.h"

namespace trel::spool {

namespace {

using std::chrono::milliseconds;

size_t ReadCap(const Limits& limits) { return limits.max_bytes + (size_t{1} << 20); }

// The records of the file as it is now, under the shared lock.
base::Result<std::string> Load(Dir& dir, const DrainOptions& o) {
  TREL_RETURN_IF_ERROR(dir.Lock(/*exclusive=*/false, o.lock_wait));
  TREL_ASSIGN_OR_RETURN(base::UniqueFd fd, dir.OpenFile(Dir::Mode::kRead));
  if (!fd) return std::string();
  TREL_ASSIGN_OR_RETURN(Content content, ReadContent(fd.get(), dir.FilePath(), ReadCap(o.limits)));
  if (content.skipped > 0 && o.log) {
    o.log(fmt::format("session spool {}: {} bytes of the oldest records skipped (file over {})",
                      dir.path(), content.skipped, base::FileLimitText(ReadCap(o.limits))));
  }
  return std::move(content.data);
}

// Counts the waiting records of `lines` and the age of the oldest.
void Count(const std::vector<std::string_view>& lines, const DrainOptions& o, DrainResult* r) {
  r->waiting = 0;
  r->oldest_age.reset();
  for (std::string_view line : lines) {
    auto record = ParseRecord(line);
    if (!record.ok()) continue;
    if (r->waiting++ == 0) {
      const auto age = o.now() - record->first;
      r->oldest_age =
          std::max(std::chrono::seconds(0), std::chrono::duration_cast<std::chrono::seconds>(age));
    }
  }
}

// Rewrites the file without `done` (each line taken out once), keeping
// whatever was appended meanwhile; counts what is left.
base::Status Remove(Dir& dir, std::map<std::string, size_t> done, const DrainOptions& o,
                    DrainResult* r) {
  TREL_RETURN_IF_ERROR(dir.Lock(/*exclusive=*/true, o.lock_wait));
  TREL_ASSIGN_OR_RETURN(base::UniqueFd fd, dir.OpenFile(Dir::Mode::kRead));
  std::string data;
  if (fd) {
    TREL_ASSIGN_OR_RETURN(Content content,
                          ReadContent(fd.get(), dir.FilePath(), ReadCap(o.limits)));
    data = std::move(content.data);
  }
  const Lines lines = SplitLines(data);
  std::vector<std::string_view> kept;
  std::string out;
  for (std::string_view line : lines.complete) {
    auto it = done.find(std::string(line));
    if (it != done.end() && it->second > 0) {
      --it->second;
      continue;
    }
    kept.push_back(line);
    out.append(line);
    out += '\n';
  }
  // A torn last line is an append cut by a crash: it goes with the rewrite.
  TREL_RETURN_IF_ERROR(base::WriteFileAtomic(dir.FilePath(), out, 0600, o.temps));
  Count(kept, o, r);
  return base::Status::Ok();
}

}  // namespace

bool Retryable(long status) { return status == 408 || status == 429 || status >= 500; }

Sender ClientSender(http::Client& client) {
  return [&client](const Record& record, milliseconds budget) -> base::Result<http::Response> {
    // ParseRecord has checked that the path parses.
    auto ref = base::Url::Parse(record.path);
    if (!ref.ok()) return base::Error::Wrap("error creating request", ref.error());
    client.SetTimeout(std::max(budget, milliseconds(1)));
    return client.Do(record.method, client.ResolveReference(*ref).ToString(), "");
  };
}

base::Result<DrainResult> Drain(const std::string& dir_path, const Sender& send,
                                const DrainOptions& o) {
  TREL_ASSIGN_OR_RETURN(Dir dir, Dir::Open(dir_path, /*create=*/true));
  TREL_ASSIGN_OR_RETURN(const std::string data, Load(dir, o));
  // No lock is held while sending: logins append meanwhile.
  dir.Unlock();

  DrainResult r;
  const Lines lines = SplitLines(data);
  std::map<std::string, size_t> done;  // lines dealt with, by count
  size_t sent = 0;
  const auto until = o.steady_now() + o.max_time;
  for (std::string_view line : lines.complete) {
    auto record = ParseRecord(line);
    if (!record.ok()) {
      ++r.malformed;
      ++done[std::string(line)];
      if (o.log) {
        o.log(fmt::format("session spool {}: dropped an unreadable line: {}", dir_path,
                          record.error().Text()));
      }
      continue;
    }
    if (sent == o.max_records) {
      r.stopped = "record limit";
      break;
    }
    const auto left = std::chrono::duration_cast<milliseconds>(until - o.steady_now());
    if (left <= milliseconds(0)) {
      r.stopped = "time limit";
      break;
    }
    ++sent;
    // A request started in time gets its whole limit: one cut short by the
    // drain's end would often have reached the server, and go twice.
    base::Result<http::Response> answer = send(*record, o.request_timeout);
    if (!answer.ok()) {
      r.stopped = answer.error().Text();
      break;
    }
    if (Retryable(answer->status)) {
      r.stopped = fmt::format("status {}", answer->status);
      break;
    }
    ++done[std::string(line)];
    if (answer->status >= 200 && answer->status < 300) {
      ++r.delivered;
      continue;
    }
    ++r.refused;
    if (o.log) {
      o.log(fmt::format("session spool {}: dropped {} {} (first tried {}): status={}, body={}",
                        dir_path, record->method, record->path, FormatTime(record->first),
                        answer->status, base::Clip(answer->body)));
    }
  }

  if (done.empty() && !lines.torn) {
    Count(lines.complete, o, &r);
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

Drainer::Drainer(std::string dir, std::function<void(const std::string&)> log,
                 std::chrono::milliseconds restore_timeout, DrainOptions options)
    : dir_(std::move(dir)),
      log_(std::move(log)),
      restore_timeout_(restore_timeout),
      options_(std::move(options)) {
  if (!options_.log) options_.log = log_;
}

void Drainer::Run(http::Client& client) {
  base::Result<DrainResult> result = Drain(dir_, ClientSender(client), options_);
  client.SetTimeout(restore_timeout_);
  if (!result.ok()) {
    log_(fmt::format("session spool {}: {}", dir_, result.error().Text()));
  } else if (result->delivered + result->refused + result->malformed + result->waiting > 0) {
    log_(Summary(dir_, *result));
  }
  std::lock_guard lock(mu_);
  last_ = Status{.at = options_.now(), .result = std::move(result)};
}

std::optional<Drainer::Status> Drainer::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

}  // namespace trel::spool
