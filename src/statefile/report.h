// How `trel-ssh-ctl status` prints its verdict: a short summary for people,
// or one JSON object for programs.
#ifndef TREL_STATEFILE_REPORT_H_
#define TREL_STATEFILE_REPORT_H_

#include <string>

#include "statefile/check.h"
#include "statefile/state.h"

namespace trel::statefile {

// The first line is the monitoring plugin's summary: "TREL-SSH <LEVEL> - "
// and the findings joined by "; ", or for OK what the last sync wrote and
// how long the certificate has left. Then one line per fact, "  <name>:"
// padded, times in local time (among them the session reports the daemon
// found waiting in the spool at its last drain, when it recorded them, and
// the lookup index: its path, age and counts, "missing", or "none" when the
// daemon writes none). Ends
// with a newline. Control characters of the values shown (the state file's
// texts, errors) are escaped as base::EscapeControls has it, so every line
// above is one line.
std::string RenderText(const Observation& observation, const Verdict& verdict, Time now);

// One JSON object (two-space indentation, final newline):
//   status       "OK", "WARNING", "CRITICAL" or "UNKNOWN"
//   exit_code    0, 1, 2 or 3
//   problems     the findings' texts
//   state_file   the path read
//   daemon_running
//   state        the state file's members (EncodeState), null when unread
//   certificate  {"path", "not_after"} as known, null when nothing is
//   index        the lookup index, null when the state names none (an older
//                daemon): {"path" ("" when the daemon writes none),
//                "present", "modified", "age_seconds" (at `now`), "size",
//                "users", "groups", "left_out" (the last successful sync's
//                counts), "error" (why the daemon could not write it, or
//                why it cannot be read now)}, null for what is unknown
std::string RenderJson(const Observation& observation, const Verdict& verdict, Time now);

}  // namespace trel::statefile

#endif  // TREL_STATEFILE_REPORT_H_
