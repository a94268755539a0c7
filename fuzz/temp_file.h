// A file in memory-backed /dev/shm (else /tmp) rewritten with each input, for
// the parsers that take a path.
#ifndef TREL_FUZZ_TEMP_FILE_H_
#define TREL_FUZZ_TEMP_FILE_H_

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace trel::fuzz {

inline const std::string& TempPath(const char* name) {
  static const std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  static const std::string path = dir + "/trel-fuzz-" + std::to_string(getpid()) + "-" + name;
  return path;
}

inline void WriteInput(const std::string& path, const uint8_t* data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace trel::fuzz

#endif  // TREL_FUZZ_TEMP_FILE_H_
