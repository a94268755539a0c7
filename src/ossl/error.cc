/*
 * Turns the newest entry of the calling thread's OpenSSL error queue into one Error, with the
 * caller's words as prefix or as fallback.
 */
#include "ossl/error.h"

#include <openssl/err.h>

#include <string>

namespace trel::ossl {

base::Error TakeError(const ErrorText& text) {
  const unsigned long code = ERR_peek_last_error();
  // The code is a plain number, so its text can still be looked up once the queue is empty.
  ERR_clear_error();
  std::string entry;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (text.detail == Detail::kReason && reason != nullptr) {
      entry = reason;
    } else {
      char line[256];
      ERR_error_string_n(code, line, sizeof line);
      entry = line;
    }
  } else if (!text.if_empty.empty()) {
    entry = text.if_empty;
  } else {
    return base::Error(text.prefix.empty() ? "unknown error" : std::string(text.prefix));
  }
  if (text.prefix.empty()) return base::Error(std::move(entry));
  return base::Error::Wrap(std::string(text.prefix), base::Error(std::move(entry)));
}

}  // namespace trel::ossl
