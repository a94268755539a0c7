// Where readers find the access data file.
#ifndef TREL_ACCESSFILE_DEFAULT_PATH_H_
#define TREL_ACCESSFILE_DEFAULT_PATH_H_

#include <string>

namespace trel::accessfile {

// The access data file's standard location.
inline constexpr char kStandardPath[] = "/etc/trel-ssh-acl.json";

// The access data file's location: kStandardPath, or the value of
// the environment variable TREL_SSH_METADATA when it is set and not empty at
// process start-up (read during static initialisation, before main). Change
// it only on the main thread before other threads start.
extern std::string DefaultPath;

// What DefaultPath is set to at start-up, from the environment as it is now.
std::string DefaultPathFromEnvironment();

}  // namespace trel::accessfile

#endif  // TREL_ACCESSFILE_DEFAULT_PATH_H_
