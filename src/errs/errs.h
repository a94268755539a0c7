// One wording for option errors and file errors across both programs.
// Free functions building new error values; no state, thread-safe.
#ifndef TREL_ERRS_ERRS_H_
#define TREL_ERRS_ERRS_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trel::errs {

// "invalid value '<value>' for flag '--<name>'", or for an empty value
// "missing value for flag '--<name>'"; then "; <extra>" when extra is not
// empty. A plain error without cause.
base::Error InvalidFlagValueMsg(std::string_view name, std::string_view value,
                                std::string_view extra);

// As InvalidFlagValueMsg with extra "options are <options>" when options is
// not empty.
base::Error InvalidFlagValue(std::string_view name, std::string_view value,
                             std::string_view options);

// The file error for a failure on `filename`: for an OS error found in the
// chain, "<op> <path> failed: <errno text>" (path kind), "<op> <old> <new>
// failed: ..." (link kind) or "<syscall> failed: ..." (syscall kind), tested in
// that order; else Wrap(err, "unexpected error on <filename>").
// nullopt in, nullopt out.
std::optional<base::Error> FileError(const std::optional<base::Error>& err,
                                     std::string_view filename);

// An error reading "<message>: <base>" where base is the text after the last
// colon of err's full text, trimmed (or that whole text when it has none).
// Its chain goes on into `err` whole: cause(), Find and sys_errno reach
// every error of it. nullopt in, nullopt out.
std::optional<base::Error> Wrap(const std::optional<base::Error>& err, std::string message);

}  // namespace trel::errs

#endif  // TREL_ERRS_ERRS_H_
