/*
 * Settles the access data file's path once, at static initialization; an unset or empty variable
 * gives kStandardPath.
 */
#include "accessfile/default_path.h"

#include <cstdlib>

namespace trel::accessfile {

std::string DefaultPathFromEnvironment() {
  const char* env = std::getenv("TREL_SSH_METADATA");
  if (env != nullptr && *env != '\0') return env;
  return kStandardPath;
}

std::string DefaultPath = DefaultPathFromEnvironment();

}  // namespace trel::accessfile
