/*
 * Folds the outcome of each sync into gauges and counters and prints them as one Prometheus text
 * page. Add takes a sample and updates the stored state; Render reads that state without changing
 * it, and Write passes Render's text to an atomic file replacement. The last sample and the last
 * successful one are kept apart, so a failed sync moves the attempt time and the failure count
 * while the profile and index figures stay at those of the last success.
 */
#include "programs/trel-ssh-metadata/metrics.h"

#include <sys/stat.h>

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/file.h"

namespace trel::metadata_daemon {

namespace {

// The results FailureKind can return. The constructor seeds a zero counter from each, so a kind
// missing here would show up only after its first failure.
constexpr std::array<std::string_view, 4> kKinds = {"identity", "server", "data", "other"};

double Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// A label value as the text format writes it: \, " and newline escaped.
std::string LabelValue(std::string_view v) {
  std::string out;
  for (const char c : v) {
    // The escape character is itself escaped, so a backslash followed by n in the value stays
    // distinct from an escaped newline.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The text of one metric family.
class Family {
 public:
  // Writes the two header lines at once, so a family's samples must be added before the next
  // Family is built on the same string.
  Family(std::string* out, std::string_view name, std::string_view type, std::string_view help)
      : out_(out), name_(name) {
    *out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  void Sample(double value) { *out_ += fmt::format("{} {}\n", name_, Number(value)); }
  // With label "kind", value "server" and 2, the trel_ssh_sync_failures_total family gains the
  // line trel_ssh_sync_failures_total{kind="server"} 2.
  void Sample(std::string_view label, std::string_view label_value, double value) {
    *out_ +=
        fmt::format("{}{{{}=\"{}\"}} {}\n", name_, label, LabelValue(label_value), Number(value));
  }

 private:
  static std::string Number(double v) {
    // Whole numbers without a fraction or exponent; times to the millisecond.
    if (v == static_cast<double>(static_cast<int64_t>(v))) {
      return fmt::format("{}", static_cast<int64_t>(v));
    }
    // 2.5 becomes 2.500, and 0.0004 becomes 0.000.
    return fmt::format("{:.3f}", v);
  }

  std::string* out_;
  // A view, not a copy: the name must outlive the Family. The callers here pass literals.
  std::string_view name_;
};

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string MetricsFileFor(const std::string& option) {
  // The text alone decides: the default path given explicitly is also dropped when its directory
  // is absent, while another path is returned unchecked.
  if (option != kDefaultMetricsFile) return option;
  struct stat st {};
  if (::stat(kDefaultMetricsDir, &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  return option;
}

// Only the start of the text counts, so a cause appended after it cannot change the kind. The
// prefixes must match the messages the sync produces: a reworded one falls through to "other".
std::string_view FailureKind(std::string_view error) {
  for (std::string_view p : {"error loading identity client", "error loading default identity",
                             "error validating identity file", "error parsing default identity",
                             "incompatible certificate", "error parsing host-id"}) {
    if (StartsWith(error, p)) return "identity";
  }
  if (StartsWith(error, "error syncing user access data") ||
      StartsWith(error, "error syncing users access data")) {
    return "server";
  }
  if (StartsWith(error, "error unmarshalling user access data") ||
      StartsWith(error, "access data exceeds")) {
    return "data";
  }
  return "other";
}

Metrics::Metrics(std::string version, std::chrono::nanoseconds period)
    : version_(std::move(version)), period_seconds_(std::chrono::duration<double>(period).count()) {
  for (std::string_view kind : kKinds) failures_[std::string(kind)] = 0;
}

void Metrics::Add(const SyncSample& s) {
  // Replaced on failure too; last_good_ changes only on success.
  last_ = s;
  if (s.error) {
    ++failures_[std::string(FailureKind(*s.error))];
  } else {
    last_good_ = s;
  }
  // A sample without a spool count leaves the earlier one standing; the certificate time below is
  // treated the same way.
  if (s.spool_waiting) spool_waiting_ = s.spool_waiting;
  delivered_ += s.spool_delivered;
  // Added whether or not the sync failed, as are the delivered reports.
  for (const auto& [event, n] : s.changes) changes_[event] += n;
  if (s.certificate_not_after) certificate_not_after_ = s.certificate_not_after;
}

std::string Metrics::Render() const {
  std::string out;
  // The temporary Family writes its header, then its one sample, and is gone at the end of the
  // statement.
  Family(&out, "trel_ssh_build_info", "gauge", "The daemon's version, as a label; always 1.")
      .Sample("version", version_, 1);
  Family(&out, "trel_ssh_sync_period_seconds", "gauge", "The period between scheduled syncs.")
      .Sample(period_seconds_);
  if (last_) {
    Family(&out, "trel_ssh_sync_last_attempt_timestamp_seconds", "gauge",
           "When the last sync ended, successful or not.")
        .Sample(Seconds(last_->ended));
    Family(&out, "trel_ssh_sync_duration_seconds", "gauge", "How long the last sync took.")
        .Sample(std::chrono::duration<double>(last_->ended - last_->started).count());
  }
  // Written even before a success, unlike the attempt time, which needs a first sync.
  Family(&out, "trel_ssh_sync_last_success_timestamp_seconds", "gauge",
         "When the last successful sync ended; 0 before the first.")
      .Sample(last_good_ ? Seconds(last_good_->ended) : 0);
  // Named rather than temporary, because several samples must share one header.
  Family failures(&out, "trel_ssh_sync_failures_total", "counter",
                  "Failed syncs since the daemon started, by kind of failure.");
  for (const auto& [kind, n] : failures_) failures.Sample("kind", kind, static_cast<double>(n));
  if (last_good_) {
    Family(&out, "trel_ssh_users", "gauge", "Login profiles the last successful sync wrote.")
        .Sample(static_cast<double>(last_good_->users));
    Family(&out, "trel_ssh_sudoers", "gauge", "Sudoer profiles the last successful sync wrote.")
        .Sample(static_cast<double>(last_good_->sudoers));
    Family(&out, "trel_ssh_groups", "gauge", "Managed groups the last successful sync wrote.")
        .Sample(static_cast<double>(last_good_->groups));
    // The user count decides for all three index gauges; if it is present and another is not, that
    // other is written as 0.
    if (last_good_->index_users) {
      Family(&out, "trel_ssh_index_users", "gauge", "Users the lookup index serves.")
          .Sample(static_cast<double>(*last_good_->index_users));
      Family(&out, "trel_ssh_index_groups", "gauge", "Groups the lookup index serves.")
          .Sample(static_cast<double>(last_good_->index_groups.value_or(0)));
      Family(&out, "trel_ssh_index_left_out", "gauge",
             "Entries the lookup index leaves out (local names, low IDs, ...).")
          .Sample(static_cast<double>(last_good_->index_left_out.value_or(0)));
    }
    if (last_good_->index_written) {
      Family(&out, "trel_ssh_index_last_write_timestamp_seconds", "gauge",
             "When the lookup index was last written (its modification time).")
          .Sample(Seconds(*last_good_->index_written));
    }
  }
  if (spool_waiting_) {
    Family(&out, "trel_ssh_spool_waiting", "gauge",
           "Session reports waiting in the spool for delivery.")
        .Sample(static_cast<double>(*spool_waiting_));
  }
  Family(&out, "trel_ssh_spool_delivered_total", "counter",
         "Session reports delivered from the spool since the daemon started.")
      .Sample(static_cast<double>(delivered_));
  // Skipped while empty, since the header would otherwise stand without a sample. An event's
  // series begins with the first sync that reports it.
  if (!changes_.empty()) {
    Family changes(&out, "trel_ssh_access_changes_total", "counter",
                   "Lines of the access journal since the daemon started, by event.");
    for (const auto& [event, n] : changes_) changes.Sample("event", event, static_cast<double>(n));
  }
  if (certificate_not_after_) {
    Family(&out, "trel_ssh_certificate_expiry_timestamp_seconds", "gauge",
           "When the identity certificate expires (its not-after time).")
        .Sample(Seconds(*certificate_not_after_));
  }
  return out;
}

// The whole text is built before the file is touched. Mode 0644 lets a collector running as
// another user read it.
base::Status Metrics::Write(const std::string& path, base::TempFiles* temps) const {
  return base::WriteFileAtomic(path, Render(), 0644, temps);
}

}  // namespace trel::metadata_daemon
