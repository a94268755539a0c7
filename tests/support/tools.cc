/*
 * Gives tests a scratch directory, a shell runner that captures output, a whole-file reader and a
 * UTC date formatter. Failures to make the directory, start the shell or open a file show up as an
 * empty path, -1 or an empty string, not as an abort.
 */
#include "support/tools.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace trel::testing {

ToolDir::ToolDir() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/trel-tools-XXXXXX";
  if (mkdtemp(pattern.data())) path_ = pattern;
}

ToolDir::~ToolDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

int RunTool(const std::string& dir, const std::string& command, std::string* output) {
  // The parentheses make both redirections cover a compound command such as "a; b" as a whole.
  std::string full = "cd '" + dir + "' && (" + command + ") </dev/null 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  if (output) *output = out;
  // A shell ended by a signal has no exit status and also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string AsnTime(std::chrono::seconds offset) {
  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y%m%d%H%M%SZ", &tm);
  return buf;
}

}  // namespace trel::testing
