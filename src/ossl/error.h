// The one way an OpenSSL failure becomes an Error: what the thread's OpenSSL
// error queue says, under the caller's words.
#ifndef TREL_OSSL_ERROR_H_
#define TREL_OSSL_ERROR_H_

#include <string_view>

#include "base/error.h"

namespace trel::ossl {

// Which text of a queue entry an error carries.
enum class Detail {
  kReason,  // the reason alone: "certificate verify failed"
  kLine,    // OpenSSL's whole line: "error:0A000086:SSL routines::certificate verify failed"
};

struct ErrorText {
  // Put before the entry as "<prefix>: <entry>" (Error::Wrap); empty: the
  // error is the entry alone.
  std::string_view prefix;
  // Stands for the entry when the queue is empty; empty: the error is then
  // `prefix` alone (or "unknown error" without a prefix).
  std::string_view if_empty;
  Detail detail = Detail::kReason;
};

// Takes this thread's OpenSSL error queue, leaving it empty, and returns its
// last entry (the one raised nearest to the failure) as an Error worded by
// `text`. An entry without a reason text is written as its whole line.
// Examples: TakeError({.prefix = "cannot sign"}) gives "cannot sign: bad
// signature"; TakeError({.if_empty = "cannot sign"}) gives "bad signature",
// or "cannot sign" when the queue is empty. Thread-safe (the queue is the
// thread's own).
base::Error TakeError(const ErrorText& text);

}  // namespace trel::ossl

#endif  // TREL_OSSL_ERROR_H_
