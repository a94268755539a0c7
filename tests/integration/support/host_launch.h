// The launch of a built program as a host runs it, kept inside a test's own
// directory: HOME is that directory, TRELPATH names the configuration home,
// and every other place the programs write (the session spool, the daemon's
// state file) lies in the directory too, never in /var or /run of the
// machine running the tests.
#ifndef TREL_TESTS_INTEGRATION_SUPPORT_HOST_LAUNCH_H_
#define TREL_TESTS_INTEGRATION_SUPPORT_HOST_LAUNCH_H_

#include <string>
#include <vector>

#include "support/process.h"

namespace trel::itest {

// `program` with `args`, HOME=`dir`, TRELPATH=`home`, TREL_SPOOL_DIR=`dir`/spool.
ProcessOptions HostLaunch(const std::string& program, const std::vector<std::string>& args,
                          const std::string& dir, const std::string& home);

// The daemon `program` as HostLaunch has it, its state file `dir`/state.json,
// lookup index `dir`/nss.db and access journal `dir`/access.jsonl given
// before `args`, and no metrics file (never the machine's node_exporter
// directory).
ProcessOptions DaemonLaunch(const std::string& program, const std::vector<std::string>& args,
                            const std::string& dir, const std::string& home);

}  // namespace trel::itest

#endif  // TREL_TESTS_INTEGRATION_SUPPORT_HOST_LAUNCH_H_
