#include "confighome/confighome.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/path.h"

namespace trel::confighome {
namespace {

constexpr char kHomeVariable[] = "HOME";
constexpr char kTrelPathVariable[] = "TRELPATH";

struct HomeState {
  std::once_flag once;
  std::string home;
  std::string base;
  std::optional<base::Error> error;
  // Replaces the user database lookup in tests.
  std::optional<std::string> user_home_override;
  // The host's configuration home; empty: none.
  std::string system_home = kSystemHome;
};

// Replaced only by ResetForTesting; the program's accessors never swap it.
std::unique_ptr<HomeState>& Home() {
  static std::unique_ptr<HomeState> state = std::make_unique<HomeState>();
  return state;
}

std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The current user's home directory from the user database; empty when the
// user has no entry or the lookup fails.
std::string UserDatabaseHome() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 1024);
  for (;;) {
    struct passwd pw;
    struct passwd* result = nullptr;
    const int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr || result->pw_dir == nullptr) return {};
    return result->pw_dir;
  }
}

// Whether the host's configuration home stands in for the user's: only where
// the user has none at all and the host has one, so that nobody who has
// either TRELPATH or a ~/.trel sees a change.
bool UseSystemHome(const std::string& user_base, const std::string& system_home) {
  if (system_home.empty()) return false;
  struct stat st {};
  if (::stat(user_base.c_str(), &st) == 0 || errno != ENOENT) return false;
  return ::stat(system_home.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void InitTrelPathOnce(HomeState& s) {
  std::string home = GetEnv(kHomeVariable);
  if (home.empty()) {
    home = s.user_home_override ? *s.user_home_override : UserDatabaseHome();
  }
  if (home.empty()) {
    s.error = base::Error(std::string("error obtaining home directory, please define "
                                      "environment variable ") +
                          kHomeVariable);
    return;
  }
  std::string base = GetEnv(kTrelPathVariable);
  if (base.empty()) {
    base = base::JoinPath({home, ".trel"});
    if (UseSystemHome(base, s.system_home)) base = s.system_home;
  }
  // A relative TRELPATH stays relative and "~" is not expanded.
  s.home = base::CleanPath(home);
  s.base = base::CleanPath(base);
}

HomeState& InitTrelPath() {
  HomeState& s = *Home();
  std::call_once(s.once, [&s] { InitTrelPathOnce(s); });
  return s;
}

}  // namespace

CtxState& State() {
  static CtxState state;
  return state;
}

std::string BaseDir() { return InitTrelPath().base; }

std::string HomeDir() { return InitTrelPath().home; }

std::optional<base::Error> InitError() { return InitTrelPath().error; }

std::string Path() {
  if (const Context* current = State().current()) return current->Path();
  return BaseDir();
}

std::string IdentityPath() { return base::JoinPath({Path(), "identity"}); }

std::string IdentityFile() { return base::JoinPath({Path(), "config", "identity.json"}); }

std::string DefaultsFile() { return base::JoinPath({Path(), "config", "defaults.json"}); }

std::string CurrentContextFile() { return base::JoinPath({BaseDir(), "current-context.json"}); }

void ResetForTesting(std::optional<std::string> user_home, std::string system_home) {
  Home() = std::make_unique<HomeState>();
  Home()->user_home_override = std::move(user_home);
  Home()->system_home = std::move(system_home);
  State() = CtxState();
}

}  // namespace trel::confighome
