#include <malloc.h>

#include <string>
#include <vector>

#include "programs/trel-ssh-metadata/daemon.h"
#include "commandlist/commandlist.h"
#include "crypto/builtins/builtins.h"

int main(int argc, char** argv) {
  // One heap for every thread: the syncs run one at a time, so a thread of
  // its own would not make them faster, and each arena keeps memory of its
  // own between syncs.
  mallopt(M_ARENA_MAX, 1);
  trel::commandlist::Init();
  // The toolkit's back-ends register at start; registering loads nothing.
  trel::crypto::RegisterBuiltins();
  return trel::metadata_daemon::Run(std::vector<std::string>(argv, argv + argc),
                                    {TREL_VERSION, TREL_BUILD_TIME});
}
