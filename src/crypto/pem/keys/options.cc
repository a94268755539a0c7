/*
 * Builds the closures that fill in a ParseContext and picks the source of a password. A parser
 * runs its options in order on a fresh context, so a later option overwrites what an earlier one
 * set, and asks the context for a password once it meets encrypted data. The process-wide prompter
 * is shared between parse calls and is consulted last.
 */
#include "crypto/pem/keys/options.h"

#include <memory>

#include <fmt/format.h>

namespace trel::crypto::pem {
namespace {

// Being a local static, the prompter is constructed on first use, so it can be set even from
// another file's static initialisers.
PasswordPrompter& GlobalPrompter() {
  static PasswordPrompter prompter;
  return prompter;
}

}  // namespace

base::Result<crypto::SecretBytes> ParseContext::promptPassword() const {
  // A copy is returned, so the context keeps its password for a further call.
  if (!password.empty()) return password.Clone();
  if (passwordPrompter) return passwordPrompter(passwordPrompt);
  if (const PasswordPrompter& global = GlobalPrompter()) {
    return global(fmt::format("Please enter the password to decrypt {}", filename));
  }
  return base::Error(fmt::format("error decoding {}: key is password protected", filename));
}

// A field added to ParseContext must be added here as well, or withContext would hand on its
// default value.
ParseContext ParseContext::Clone() const {
  ParseContext c;
  c.filename = filename;
  c.password = password.Clone();
  c.firstBlock = firstBlock;
  c.passwordPrompt = passwordPrompt;
  c.passwordPrompter = passwordPrompter;
  return c;
}

Options WithFilename(std::string name) {
  return [name = std::move(name)](ParseContext& ctx) {
    ctx.filename = name;
    return base::Status::Ok();
  };
}

Options WithPassword(std::string_view password) {
  // Shared so that copies of the option do not copy the secret.
  auto secret = std::make_shared<const crypto::SecretBytes>(password);
  return [secret](ParseContext& ctx) {
    ctx.password = secret->Clone();
    return base::Status::Ok();
  };
}

Options WithPasswordPrompt(std::string prompt, PasswordPrompter prompter) {
  return [prompt = std::move(prompt), prompter = std::move(prompter)](ParseContext& ctx) {
    ctx.passwordPrompt = prompt;
    ctx.passwordPrompter = prompter;
    return base::Status::Ok();
  };
}

Options WithFirstBlock() {
  return [](ParseContext& ctx) {
    ctx.firstBlock = true;
    return base::Status::Ok();
  };
}

// Takes a snapshot of `other`, so later changes to it are not seen. The option replaces the whole
// context and undoes any option applied before it, so it belongs first in a list.
Options withContext(const ParseContext& other) {
  auto copy = std::make_shared<const ParseContext>(other.Clone());
  return [copy](ParseContext& ctx) {
    ctx = copy->Clone();
    return base::Status::Ok();
  };
}

void SetPasswordPrompter(PasswordPrompter prompter) { GlobalPrompter() = std::move(prompter); }

}  // namespace trel::crypto::pem
