// Running the real key tools (openssl, ssh-keygen) from tests, in a
// temporary directory the test owns.
#ifndef TREL_TESTS_SUPPORT_TOOLS_H_
#define TREL_TESTS_SUPPORT_TOOLS_H_

#include <chrono>
#include <string>

namespace trel::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its content when
// the object goes.
class ToolDir {
 public:
  ToolDir();
  ~ToolDir();
  ToolDir(const ToolDir&) = delete;
  ToolDir& operator=(const ToolDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs `command` with /bin/sh in `dir` (standard input from /dev/null,
// standard error into the output) and returns its exit status; the output
// goes to `*output` when given. -1 when the shell cannot run.
int RunTool(const std::string& dir, const std::string& command, std::string* output = nullptr);

// The whole content of a file ("" when unreadable).
std::string ReadAll(const std::string& path);

// The moment `offset` from now as openssl's certificate dates take it
// (YYYYMMDDHHMMSSZ, UTC).
std::string AsnTime(std::chrono::seconds offset);

}  // namespace trel::testing

#endif  // TREL_TESTS_SUPPORT_TOOLS_H_
