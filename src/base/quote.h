// Double-quoted text with escapes, the form "%q" stands for in messages:
// printable characters stay, '"' and '\\' are escaped, \a \b \f \n \r \t \v
// have their short escapes, other control bytes and invalid UTF-8 bytes are
// written \xHH, and non-printable code points \uHHHH or \UHHHHHHHH.
#ifndef TREL_BASE_QUOTE_H_
#define TREL_BASE_QUOTE_H_

#include <string>
#include <string_view>

namespace trel::base {

// Quotes Clip(text): a long value is cut before quoting.
std::string Quote(std::string_view text);

// The most of an outside value (read from a file, the network or the command
// line) that a message repeats.
inline constexpr size_t kMaxQuotedBytes = 256;

// `value` when it has at most kMaxQuotedBytes bytes; else its first
// kMaxQuotedBytes bytes, cut back to the start of a UTF-8 sequence split at
// the cut, followed by "...". Every message that repeats an outside value
// passes it through here, so that a huge value cannot make a huge message.
std::string Clip(std::string_view value);

// Decodes one UTF-8 sequence at the start of `s`. Returns its length (1 to 4)
// and stores the code point in *cp; returns 0 for an invalid or truncated
// sequence (or an empty `s`).
size_t DecodeUtf8(std::string_view s, char32_t* cp);

// `text` made safe to show on a terminal or in a log whose reader splits it
// into lines: every control character is written as a C-style escape, so
// that no outside text (a server's answer, a file other users can write) can
// start a line, move the cursor, ring the bell or send an escape sequence.
//
//   \a \b \t \n \v \f \r       their short escapes
//   other C0 controls, DEL   \xHH ("\x1b", "\x7f")
//   C1 controls U+0080-009F  \u00HH ("\u009b")
//   bytes not part of valid UTF-8   \xHH
//
// Everything else stays as it is: printable ASCII, valid UTF-8 that is not
// a control character, and the backslash itself. The backslash is not
// doubled so that a message that already quotes a value ("%q", Quote) and
// every fixed message of the programs read exactly as before; the price is
// that a literal backslash followed by "n" reads like an escaped newline.
// The result is for people to read, not for a program to decode.
//
// Pure and thread-safe; the whole text, not clipped.
std::string EscapeControls(std::string_view text);

}  // namespace trel::base

#endif  // TREL_BASE_QUOTE_H_
