/*
 * Renders an observation and its verdict as text for people or as JSON for programs. RenderText
 * puts the summary first and then one line per known fact, passing each value through Line, which
 * pads the name and escapes the value; RenderJson writes fixed keys in a fixed order, with null
 * for what is unknown. Both measure ages against the `now` they are given, so the ages in one
 * output agree with each other. Without a state the output is still complete, since what depends
 * on it is left out or null.
 */
#include "statefile/report.h"

#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "base/count_text.h"
#include "base/duration.h"
#include "base/json_writer.h"
#include "base/quote.h"

namespace trel::statefile {

namespace {

// "2024-03-19 01:13:06 +0100": local time, as an administrator reads it.
std::string LocalTime(Time t) {
  const std::time_t secs = t.time_since_epoch().count();
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit and leaves the buffer's contents undefined, so
  // the UTC form is returned instead.
  if (std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S %z", &tm) == 0) return FormatTime(t);
  return buf;
}

std::string Counts(const DaemonState& s) {
  return fmt::format("{}, {}, {}", base::CountOf(s.users, "user"),
                     base::CountOf(s.sudoers, "sudoer"), base::CountOf(s.groups, "group"));
}

// Findings replace the good news: the sync and certificate texts appear only when there is no
// finding at all.
std::string Summary(const Observation& o, const Verdict& v, Time now) {
  std::string text;
  if (!v.findings.empty()) {
    for (const Finding& f : v.findings) {
      if (!text.empty()) text += "; ";
      text += f.text;
    }
    return text;
  }
  if (o.state && o.state->last_success) {
    text =
        fmt::format("synced {} ago: {}", FormatAge(now - *o.state->last_success), Counts(*o.state));
  } else {
    text = "no sync has succeeded yet";
  }
  if (o.certificate_not_after) {
    // Rounded down to whole days: 36 hours left read "1 day".
    text +=
        "; certificate valid for " +
        FormatDays(
            std::chrono::duration_cast<std::chrono::days>(*o.certificate_not_after - now).count());
  }
  return text;
}

// Values come from the state file and the server (last_error is the
// server's answer): escaped, none can add a line or drive the terminal.
void Line(std::string* out, std::string_view name, std::string_view value) {
  *out += fmt::format("  {:<14}{}\n", std::string(name) + ":", base::EscapeControls(value));
}

// The session reports waiting for the server, as the daemon's last drain
// recorded them in the state file; empty when it recorded nothing.
std::string SpoolBacklog(const DaemonState& s) {
  // Unset means the state did not mention the spool, and RenderText then leaves the line out; a
  // recorded 0 gets a text of its own.
  if (!s.spool_waiting) return "";
  const int64_t n = *s.spool_waiting;
  if (n <= 0) return "no session report waiting";
  std::string text = fmt::format("{} session report{} waiting", n, n == 1 ? "" : "s");
  // The outer optional tells whether the state had the member, the inner one whether it held a
  // value rather than null, so both are tested before `**` reads it.
  if (s.spool_oldest_age && *s.spool_oldest_age) {
    const auto age = std::chrono::seconds(**s.spool_oldest_age);
    text += ", the oldest " + FormatAge(age) + " old";
  }
  return text;
}

// Why the daemon's last sync could not write the index; "" when it could.
std::string IndexWriteError(const DaemonState& s) {
  return s.nss_error && *s.nss_error ? **s.nss_error : "";
}

// The error of the index: the reading's now, else the daemon's last write.
std::optional<std::string> IndexError(const Observation& o) {
  // The caller must have checked that `o.index` is set; the state may be absent here.
  if (o.index->error) return o.index->error->Text();
  if (o.state) {
    if (std::string e = IndexWriteError(*o.state); !e.empty()) return e;
  }
  return std::nullopt;
}

// Needs both `o.index` and `o.state`, which it reads unchecked; RenderText calls it only inside
// its test for the state and after testing the index.
std::string IndexLine(const Observation& o, Time now) {
  const IndexReading& r = *o.index;
  if (r.path.empty()) return "none (the daemon runs with an empty -nss-file)";
  std::string text;
  if (r.error) {
    text = r.path + " unreadable: " + r.error->Text();
  } else if (r.missing || !r.modified) {
    text = r.path + " missing";
  } else {
    text = fmt::format("{}, written {} ({} ago)", r.path, LocalTime(*r.modified),
                       FormatAge(now - *r.modified));
    // These counts come from the state, not from the file on disk. Both must be known to be shown,
    // and the number left out appears only with them.
    const std::optional<int64_t> users = o.state->nss_users;
    const std::optional<int64_t> groups = o.state->nss_groups;
    const std::optional<int64_t> left_out = o.state->nss_left_out;
    if (users && groups) {
      text += fmt::format(": {}, {}", base::CountOf(static_cast<uint64_t>(*users), "user"),
                          base::CountOf(static_cast<uint64_t>(*groups), "group"));
      if (left_out) text += fmt::format(", {} left out", *left_out);
    }
  }
  // Added to a missing or unreadable index as well, so the cause stands beside the symptom.
  if (const std::string e = IndexWriteError(*o.state); !e.empty()) {
    text += "; the last sync could not write it: " + e;
  }
  return text;
}

}  // namespace

std::string RenderText(const Observation& o, const Verdict& v, Time now) {
  // Monitoring takes the first line as the check's result: a finding that
  // repeats outside text must not forge one of its own.
  std::string out = fmt::format("TREL-SSH {} - {}\n", LevelName(v.level),
                                base::EscapeControls(Summary(o, v, now)));
  if (o.state) {
    const DaemonState& s = *o.state;
    Line(
        &out, "daemon",
        fmt::format("{}, pid {}, version {}{}", o.daemon_running ? "running" : "not running", s.pid,
                    s.version, s.started ? ", started " + LocalTime(*s.started) : std::string()));
    Line(&out, "host ID", s.host_id.empty() ? "unknown" : s.host_id);
    Line(&out, "server", s.server.empty() ? "unknown" : s.server);
    // Converting to nanoseconds keeps the fraction of a period given in seconds: 1.5 becomes
    // 1500000000 ns.
    const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(s.sync_period_seconds));
    Line(&out, "access data",
         fmt::format("{}, synced every {}", s.sync_file, base::FormatDuration(period)));
    if (s.last_attempt) {
      Line(&out, "last attempt",
           fmt::format("{}, {}", LocalTime(*s.last_attempt),
                       s.last_error ? "failed: " + *s.last_error : std::string("succeeded")));
    } else {
      Line(&out, "last attempt", "none yet");
    }
    if (s.last_success) {
      Line(&out, "last success",
           fmt::format("{} ({} ago): {}, {}", LocalTime(*s.last_success),
                       FormatAge(now - *s.last_success), Counts(s),
                       s.changed ? "changed" : "unchanged"));
    } else {
      Line(&out, "last success", "none yet");
    }
    if (const std::string backlog = SpoolBacklog(s); !backlog.empty()) {
      Line(&out, "spool", backlog);
    }
    if (o.index) Line(&out, "lookup index", IndexLine(o, now));
  }
  // Outside the state's block, so the certificate is shown even when no state was read; with no
  // expiry known the path stands alone.
  if (o.certificate_not_after) {
    Line(&out, "certificate",
         fmt::format("{}, valid until {}", o.certificate, LocalTime(*o.certificate_not_after)));
  } else if (!o.certificate.empty()) {
    Line(&out, "certificate", o.certificate);
  }
  Line(&out, "state file", o.state_file);
  return out;
}

std::string RenderJson(const Observation& o, const Verdict& v, Time now) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("status");
  w.String(LevelName(v.level));
  w.Key("exit_code");
  w.Int(static_cast<int>(v.level));
  w.Key("problems");
  w.BeginArray();
  for (const Finding& f : v.findings) w.String(f.text);
  w.EndArray();
  w.Key("state_file");
  w.String(o.state_file);
  w.Key("daemon_running");
  w.Bool(o.daemon_running);
  w.Key("state");
  if (o.state) {
    WriteState(w, *o.state);
  } else {
    w.Null();
  }
  w.Key("certificate");
  if (o.certificate.empty() && !o.certificate_not_after) {
    w.Null();
  } else {
    w.BeginObject();
    w.Key("path");
    w.String(o.certificate);
    w.Key("not_after");
    if (o.certificate_not_after) {
      w.String(FormatTime(*o.certificate_not_after));
    } else {
      w.Null();
    }
    w.EndObject();
  }
  w.Key("index");
  if (!o.index) {
    w.Null();
  } else {
    const IndexReading& r = *o.index;
    // Takes a pointer to member, so one helper serves the three counts; it writes null when there
    // is no state or the count is unset.
    const auto count = [&](std::optional<int64_t> DaemonState::*member) {
      const std::optional<int64_t> n = o.state ? (*o.state).*member : std::nullopt;
      if (n) {
        w.Int(*n);
      } else {
        w.Null();
      }
    };
    w.BeginObject();
    w.Key("path");
    w.String(r.path);
    w.Key("present");
    // ReadIndexFile sets `modified` only for a regular file it could examine, so a missing file
    // and a failed reading both give false.
    w.Bool(r.modified.has_value());
    w.Key("modified");
    if (r.modified) {
      w.String(FormatTime(*r.modified));
    } else {
      w.Null();
    }
    w.Key("age_seconds");
    if (r.modified) {
      // Not clamped as in FormatAge: a modification time 5 s ahead of `now` gives -5.
      w.Int((now - *r.modified).count());
    } else {
      w.Null();
    }
    w.Key("size");
    if (r.size) {
      w.Int(*r.size);
    } else {
      w.Null();
    }
    w.Key("users");
    count(&DaemonState::nss_users);
    w.Key("groups");
    count(&DaemonState::nss_groups);
    w.Key("left_out");
    count(&DaemonState::nss_left_out);
    w.Key("error");
    if (const std::optional<std::string> e = IndexError(o)) {
      w.String(*e);
    } else {
      w.Null();
    }
    w.EndObject();
  }
  w.EndObject();
  return std::move(w).Take() + "\n";
}

}  // namespace trel::statefile
