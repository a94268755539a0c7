#include "spool/drainer/drainer.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/url.h"

namespace trel::spool {

using std::chrono::milliseconds;

Sender ClientSender(http::Client& client) {
  return [&client](const Record& record, milliseconds budget) -> base::Result<Answer> {
    // ParseRecord has checked that the path parses.
    auto ref = base::Url::Parse(record.path);
    if (!ref.ok()) return base::Error::Wrap("error creating request", ref.error());
    client.SetTimeout(std::max(budget, milliseconds(1)));
    // Only the status counts (and the start of the body, for the log): a
    // huge answer must not grow the daemon.
    TREL_ASSIGN_OR_RETURN(
        http::Response response,
        client.DoDiscard(record.method, client.ResolveReference(*ref).ToString(), ""));
    return Answer{.status = response.status, .body = std::move(response.body)};
  };
}

Drainer::Drainer(std::string dir, base::LogFunc log, std::chrono::milliseconds restore_timeout,
                 DrainOptions options)
    : dir_(std::move(dir)),
      log_(std::move(log)),
      restore_timeout_(restore_timeout),
      options_(std::move(options)) {
  if (!options_.log) options_.log = log_;
}

void Drainer::Run(http::Client& client) {
  DrainOptions options = options_;
  {
    std::lock_guard lock(mu_);
    options.rewrite_first = last_ && !last_->result.ok();
  }
  base::Result<DrainResult> result = Drain(dir_, ClientSender(client), options);
  client.SetTimeout(restore_timeout_);
  if (!result.ok()) {
    log_(base::LogLevel::kError, fmt::format("session spool {}: {}", dir_, result.error().Text()));
  } else if (result->delivered + result->refused + result->malformed + result->waiting > 0) {
    // A limit reached is the drain's own pacing; any other stop is a send
    // that failed, its records kept for the next drain.
    const std::string& why = result->stopped;
    const bool failed_send = !why.empty() && why != "time limit" && why != "record limit";
    log_(failed_send ? base::LogLevel::kWarning : base::LogLevel::kInfo, Summary(dir_, *result));
  }
  std::lock_guard lock(mu_);
  last_ = Status{.at = options_.now(), .result = std::move(result)};
}

std::optional<Drainer::Status> Drainer::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

}  // namespace trel::spool
