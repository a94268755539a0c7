/*
 * Builds errors as linked chains and walks them to answer queries. Given an errno, the factories
 * for system failures put an Errno error innermost and the operation's details on the link around
 * it. Text, sys_errno and Find each start at the outermost error and go inward, so the nearest
 * match wins.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

#include "base/quote.h"

namespace trel::base {

Error::Error(std::string message) : message_(std::move(message)) {}

Error Error::Wrap(std::string message, Error cause) {
  Error e;
  e.message_ = std::move(message);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::Rephrase(std::string text, Error original) {
  Error e = Wrap(std::move(text), std::move(original));
  e.text_ends_here_ = true;
  return e;
}

Error Error::Errno(int err) {
  Error e(ErrnoText(err));
  e.errno_ = err;
  return e;
}

Error Error::Path(std::string op, std::string path, int err) {
  Error e = Path(std::move(op), std::move(path), Errno(err));
  e.errno_ = err;
  return e;
}

Error Error::Path(std::string op, std::string path, Error cause) {
  // The message copies op and path, so it must be built before they are moved into the fields.
  Error e = Wrap(op + " " + Clip(path), std::move(cause));
  e.kind_ = OsErrorKind::kPath;
  e.op_ = std::move(op);
  e.path_ = std::move(path);
  return e;
}

Error Error::Link(std::string op, std::string old_path, std::string new_path, int err) {
  Error e = Wrap(op + " " + Clip(old_path) + " " + Clip(new_path), Errno(err));
  e.kind_ = OsErrorKind::kLink;
  e.op_ = std::move(op);
  e.path_ = std::move(old_path);
  e.new_path_ = std::move(new_path);
  e.errno_ = err;
  return e;
}

Error Error::Syscall(std::string syscall, int err) {
  Error e = Wrap(syscall, Errno(err));
  e.kind_ = OsErrorKind::kSyscall;
  e.op_ = std::move(syscall);
  e.errno_ = err;
  return e;
}

std::string Error::Text() const {
  std::string out = message_;
  // The flag is tested on the error whose cause would come next, so a rephrased error still adds
  // its own message: "b" rephrasing "c", wrapped in "a", reads "a: b".
  for (const Error* e = this; !e->text_ends_here_ && e->cause() != nullptr; e = e->cause()) {
    out += ": ";
    out += e->cause()->message_;
  }
  return out;
}

int Error::sys_errno() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Zero counts as unset, so the search goes on into the causes.
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

const Error* Error::Find(OsErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return e;
  }
  return nullptr;
}

const Error& Error::Innermost() const {
  const Error* e = this;
  while (e->cause() != nullptr) e = e->cause();
  return *e;
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(err, buf, sizeof(buf));
  // Two leading capitals are left alone: "No such file" becomes "no such file", but "RPC" stays.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace trel::base
