// Where readers find the access data file.
#ifndef TREL_ACCESSFILE_DEFAULT_PATH_H_
#define TREL_ACCESSFILE_DEFAULT_PATH_H_

namespace trel::accessfile {

// The access data file's standard location.
inline constexpr char kStandardPath[] = "/etc/trel-ssh-acl.json";

}  // namespace trel::accessfile

#endif  // TREL_ACCESSFILE_DEFAULT_PATH_H_
