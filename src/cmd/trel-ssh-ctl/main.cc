#include <openssl/crypto.h>

#include <string>
#include <vector>

#include "cmd/trel-ssh-ctl/app.h"
#include "command/command.h"
#include "confighome/version.h"
#include "crypto/builtins/builtins.h"

int main(int argc, char** argv) {
  // A run lasts one command: the system takes OpenSSL's memory back at exit,
  // so its clean-up handler (about 3 % of a session report) is not installed.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  // The toolkit's back-ends register at start; registering loads nothing.
  trel::crypto::RegisterBuiltins();
  trel::confighome::SetBuildValues("trel-ssh-ctl", TREL_VERSION, TREL_BUILD_TIME);
  trel::command::Init();
  trel::command::RegisterCommand(trel::command::VersionCommand());
  return trel::ssh_ctl::Run(std::vector<std::string>(argv, argv + argc));
}
