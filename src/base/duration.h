// Durations in their written form: "90s", "1.5h", "2h45m", "-300ms".
//
// A duration is written as an optional sign followed by one or more decimal
// numbers, each with an optional fraction and a unit: ns, us (or µs / μs), ms,
// s, m, h. A bare "0" needs no unit. Pure functions, thread-safe.
#ifndef TREL_BASE_DURATION_H_
#define TREL_BASE_DURATION_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace trel::base {

using Duration = std::chrono::nanoseconds;

// Parses the written form. Errors (the text is quoted as by Quote):
// `time: invalid duration "<text>"`, `time: missing unit in duration
// "<text>"`, `time: unknown unit "<unit>" in duration "<text>"`; a value
// beyond the nanosecond range is an invalid duration.
Result<Duration> ParseDuration(std::string_view text);

// The written form with the largest units first and no leading zero units:
// "5m0s", "1h30m0s", "1.5s", "0s"; below a second the one fitting unit
// ("1.5ms", "250ns", "2µs").
std::string FormatDuration(Duration d);

}  // namespace trel::base

#endif  // TREL_BASE_DURATION_H_
