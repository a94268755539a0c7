// Options of the key parsers and where passwords come from.
#ifndef TREL_CRYPTO_PEM_KEYS_OPTIONS_H_
#define TREL_CRYPTO_PEM_KEYS_OPTIONS_H_

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/key/secret.h"

namespace trel::crypto::pem {

// Asks for a password with the given prompt text.
using PasswordPrompter = std::function<base::Result<crypto::SecretBytes>(std::string_view prompt)>;

// The settings of one parse call, made fresh with these defaults.
struct ParseContext {
  std::string filename = "PEM";       // used in every message of the call
  crypto::SecretBytes password;       // for encrypted keys; wiped on release
  bool firstBlock = false;            // ignore data after the first PEM block
  std::string passwordPrompt;         // handed to passwordPrompter
  PasswordPrompter passwordPrompter;  // caller-supplied, or empty

  // The password to use, first match wins: a non-empty `password`; the
  // result of `passwordPrompter`(passwordPrompt), returned as it is; the
  // process-wide prompter with "Please enter the password to decrypt
  // <filename>"; else "error decoding <filename>: key is password
  // protected".
  base::Result<crypto::SecretBytes> promptPassword() const;

  // A copy of every field.
  ParseContext Clone() const;
};

// Applied in order; the first error stops parsing and is returned unchanged.
using Options = std::function<base::Status(ParseContext& ctx)>;

Options WithFilename(std::string name);
// An empty password counts as none.
Options WithPassword(std::string_view password);
Options WithPasswordPrompt(std::string prompt, PasswordPrompter prompter);
Options WithFirstBlock();
// Copies every field of `other` (how Parse hands its settings on).
Options withContext(const ParseContext& other);

// Installs the process-wide prompter; call during start-up only (it is read
// without locking afterwards). Neither program installs one.
void SetPasswordPrompter(PasswordPrompter prompter);

// A prompter that asks on the controlling terminal (/dev/tty) with echo
// off and reads one line. Without a terminal it fails at once: "error
// reading password: no terminal" (with the open error as cause); it never
// waits on standard input. The line is returned without its line break.
base::Result<crypto::SecretBytes> TerminalPasswordPrompter(std::string_view prompt);

}  // namespace trel::crypto::pem

#endif  // TREL_CRYPTO_PEM_KEYS_OPTIONS_H_
