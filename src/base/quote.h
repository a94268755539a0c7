// Double-quoted text with escapes, the form "%q" stands for in messages:
// printable characters stay, '"' and '\\' are escaped, \a \b \f \n \r \t \v
// have their short escapes, other control bytes and invalid UTF-8 bytes are
// written \xHH, and non-printable code points \uHHHH or \UHHHHHHHH.
#ifndef TREL_BASE_QUOTE_H_
#define TREL_BASE_QUOTE_H_

#include <string>
#include <string_view>

namespace trel::base {

std::string Quote(std::string_view text);

// Decodes one UTF-8 sequence at the start of `s`. Returns its length (1 to 4)
// and stores the code point in *cp; returns 0 for an invalid or truncated
// sequence (or an empty `s`).
size_t DecodeUtf8(std::string_view s, char32_t* cp);

}  // namespace trel::base

#endif  // TREL_BASE_QUOTE_H_
