// One spooled session report and its line in the spool file.
//
// The file holds one record per line, oldest first, each a JSON object on a
// line of its own, ended by "\n":
//
//   {"method":"PUT","path":"/ssh/sessions?boot_id=..&timestamp=..","first":"2026-12-16T01:21:16.5Z"}
//
// "method" is the request's method, "path" the request target (absolute
// path with its query, as resolved against the server's base URL when the
// report was made; the query carries the event's own timestamp), "first"
// the UTC time of the first attempt (RFC 3339, "Z", up to nine fraction
// digits). Members in that order; other members are ignored when read, so
// that a later version may add some. A last line without its "\n" is a
// record torn by a crash mid-append: readers skip it.
//
// Pure functions, thread-safe.
#ifndef TREL_SPOOL_RECORD_H_
#define TREL_SPOOL_RECORD_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace trel::spool {

struct Record {
  std::string method;
  std::string path;  // "/..." with its query
  std::chrono::system_clock::time_point first;

  bool operator==(const Record&) const = default;
};

// The longest line a record may take, "\n" included: one write(2) of at most
// PIPE_BUF bytes is never interleaved with another.
inline constexpr size_t kMaxRecordBytes = 4096;

// The line of `record`, "\n" included.
std::string FormatRecord(const Record& record);

// The record of one line (without its "\n"). Errors: "invalid spool record:
// <reason>", the reason being the JSON parser's message, "not an object",
// "missing method", "invalid method <quoted>", "missing path", "invalid path
// <quoted>" (not starting with "/", or with a blank or control character),
// "missing first", "invalid time <quoted>".
base::Result<Record> ParseRecord(std::string_view line);

// As ParseRecord, but the reason a line is not a record is worked out only
// when `reason` is given (it then receives ParseRecord's error text): cheap
// on lines that are not JSON at all, whose reason is costly to build.
std::optional<Record> TryParseRecord(std::string_view line, std::string* reason = nullptr);

// The complete lines of a file's content, without their "\n", empty lines
// left out; `torn` is set when the content ends with a line that has no
// "\n". The views point into `data`.
struct Lines {
  std::vector<std::string_view> complete;
  bool torn = false;
};
Lines SplitLines(std::string_view data);

// Takes the next complete line (without its "\n") off the front of *data,
// skipping empty lines: SplitLines one line at a time, for readers that must
// not hold a view per line. False when no complete line is left (*data then
// holds a torn line, or nothing).
bool NextLine(std::string_view* data, std::string_view* line);

// "2026-12-16T01:21:16.5Z": UTC, the fraction (up to nine digits, trailing
// zeros dropped) only when not zero.
std::string FormatTime(std::chrono::system_clock::time_point t);
// The inverse of FormatTime (any number of fraction digits up to nine).
// Error: "invalid time <quoted>".
base::Result<std::chrono::system_clock::time_point> ParseTime(std::string_view text);

}  // namespace trel::spool

#endif  // TREL_SPOOL_RECORD_H_
