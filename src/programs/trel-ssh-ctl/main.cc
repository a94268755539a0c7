#include <openssl/crypto.h>

#include <string>
#include <vector>

#include "programs/trel-ssh-ctl/app.h"
#include "commandlist/commandlist.h"
#include "confighome/version.h"
#include "crypto/builtins/builtins.h"

int main(int argc, char** argv) {
  // A run lasts one command: the system takes OpenSSL's memory back at exit,
  // so its clean-up handler (about 3 % of a session report) is not installed.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  // The toolkit's back-ends register at start; registering loads nothing.
  trel::crypto::RegisterBuiltins();
  trel::confighome::SetBuildValues("trel-ssh-ctl", TREL_VERSION, TREL_BUILD_TIME);
  trel::commandlist::Init();
  trel::commandlist::RegisterCommand(trel::commandlist::VersionCommand());
  return trel::ssh_ctl::Run(std::vector<std::string>(argv, argv + argc));
}
