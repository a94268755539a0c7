// The one error type of the system: a message, an optional cause, and for
// operating-system failures the kind of failure with its operation, path(s)
// and errno.
//
// The full text of an error (Text()) is its message, ": ", and the full text
// of its cause. Paths in the messages of OS errors are clipped (base::Clip);
// path() and new_path() keep them whole. Errors are immutable values; copies
// share their causes and are safe to pass between threads.
#ifndef TREL_BASE_ERROR_H_
#define TREL_BASE_ERROR_H_

#include <memory>
#include <string>
#include <string_view>

namespace trel::base {

// The three shapes an operating-system failure comes in.
enum class OsErrorKind {
  kNone,     // not an operating-system failure
  kPath,     // operation on one path: "open /x"
  kLink,     // operation on two paths: "rename /a /b"
  kSyscall,  // a system call without a path: "socket"
};

class [[nodiscard]] Error {
 public:
  // A plain error with no cause.
  explicit Error(std::string message);

  // "message: <cause's full text>"; `cause` becomes the cause.
  static Error Wrap(std::string message, Error cause);

  // An error that reads `text` alone but stands for `original`: its text
  // ends with its message, while the chain (cause(), Find, sys_errno,
  // Innermost) goes on into `original`. For rewordings that shorten a long
  // text without losing what it came from.
  static Error Rephrase(std::string text, Error original);

  // The errno text alone ("no such file or directory"), as the innermost cause
  // of the OS errors below. Carries the errno.
  static Error Errno(int err);

  // "op path: <errno text>", e.g. "open /etc/x: permission denied".
  static Error Path(std::string op, std::string path, int err);
  // "op path: <cause's full text>", for a failure on a path that is not an
  // errno (e.g. "not a regular file"); sys_errno() is the cause's.
  static Error Path(std::string op, std::string path, Error cause);
  // "op old new: <errno text>".
  static Error Link(std::string op, std::string old_path, std::string new_path, int err);
  // "syscall: <errno text>".
  static Error Syscall(std::string syscall, int err);

  // The error's own message, without its cause.
  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // Message, then ": " and the cause's full text, recursively (up to a
  // rephrased error, whose text is its message).
  std::string Text() const;

  OsErrorKind kind() const { return kind_; }
  // For OS errors: the operation (or system call) name, the path(s) and errno.
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  const std::string& new_path() const { return new_path_; }
  // The errno of this error or of the nearest cause that has one; 0 if none.
  int sys_errno() const;

  // The first error of the chain (this one included) of the given kind, or
  // nullptr.
  const Error* Find(OsErrorKind kind) const;
  // The last error of the chain.
  const Error& Innermost() const;

 private:
  Error() = default;

  std::string message_;
  std::shared_ptr<const Error> cause_;
  OsErrorKind kind_ = OsErrorKind::kNone;
  std::string op_;
  std::string path_;
  std::string new_path_;
  int errno_ = 0;
  bool text_ends_here_ = false;  // Rephrase
};

// The system's text of an errno value, lower-cased at its first letter the
// way the messages of this system read ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace trel::base

#endif  // TREL_BASE_ERROR_H_
