/*
 * Builds the shared error texts as new values and leaves the errors passed in unchanged.
 * InvalidFlagValue only prepares the extra text for InvalidFlagValueMsg. FileError looks for an
 * operating-system error in the chain and hands anything else to Wrap, which shortens the visible
 * text but keeps the chain.
 */
#include "errs/errs.h"

#include <string>

#include "base/ascii.h"
#include "base/quote.h"

namespace trel::errs {
namespace {

// The operating-system description of an OS error, which becomes the cause
// of the file error.
base::Error SystemError(const base::Error& os_error) {
  // A cause already attached is preferred; the bare errno is turned into an error only without
  // one.
  if (os_error.cause() != nullptr) return *os_error.cause();
  return base::Error::Errno(os_error.sys_errno());
}

}  // namespace

base::Error InvalidFlagValueMsg(std::string_view name, std::string_view value,
                                std::string_view extra) {
  std::string text;
  if (value.empty()) {
    text = "missing value for flag '--" + std::string(name) + "'";
  } else {
    text = "invalid value '" + std::string(value) + "' for flag '--" + std::string(name) + "'";
  }
  if (!extra.empty()) {
    text += "; ";
    text += extra;
  }
  return base::Error(std::move(text));
}

base::Error InvalidFlagValue(std::string_view name, std::string_view value,
                             std::string_view options) {
  std::string extra;
  if (!options.empty()) extra = "options are " + std::string(options);
  return InvalidFlagValueMsg(name, value, extra);
}

std::optional<base::Error> FileError(const std::optional<base::Error>& err,
                                     std::string_view filename) {
  if (!err) return std::nullopt;
  // The error found may lie deep in the chain; wrapping its system error directly drops the outer
  // messages from the text.
  if (const base::Error* e = err->Find(base::OsErrorKind::kPath)) {
    return base::Error::Wrap(e->op() + " " + base::Clip(e->path()) + " failed", SystemError(*e));
  }
  if (const base::Error* e = err->Find(base::OsErrorKind::kLink)) {
    return base::Error::Wrap(
        e->op() + " " + base::Clip(e->path()) + " " + base::Clip(e->new_path()) + " failed",
        SystemError(*e));
  }
  if (const base::Error* e = err->Find(base::OsErrorKind::kSyscall)) {
    return base::Error::Wrap(e->op() + " failed", SystemError(*e));
  }
  return Wrap(err, "unexpected error on " + std::string(filename));
}

std::optional<base::Error> Wrap(const std::optional<base::Error>& err, std::string message) {
  if (!err) return std::nullopt;
  // Only the last segment of a long text is shown: the text after the last
  // colon, whichever error it came from. The chain stays behind it.
  const std::string text = err->Text();
  // With message "m", the text "a: b: no such file" becomes "m: no such file".
  const size_t colon = text.rfind(':');
  // Without a colon the whole text is the last segment, so no rephrasing is needed.
  if (colon == std::string::npos) return base::Error::Wrap(std::move(message), *err);
  return base::Error::Wrap(
      std::move(message),
      base::Error::Rephrase(std::string(base::TrimSpace(text.substr(colon + 1))), *err));
}

}  // namespace trel::errs
