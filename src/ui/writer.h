// Output writers of the prompts.
#ifndef TREL_UI_WRITER_H_
#define TREL_UI_WRITER_H_

#include <cstddef>
#include <string_view>

#include "base/result.h"

namespace trel::ui {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data`; returns the count written.
  virtual base::Result<size_t> Write(std::string_view data) = 0;
};

// Writes to a file descriptor, except that a write of exactly the one byte
// 0x07 (the terminal bell) writes nothing and reports zero bytes; any
// longer write is written whole, bells included. Errors: "write: <errno
// text>". Not thread-safe.
class BellSkipper : public Writer {
 public:
  explicit BellSkipper(int fd) : fd_(fd) {}
  base::Result<size_t> Write(std::string_view data) override;
  // Closes the descriptor.
  base::Status Close();

 private:
  int fd_;
};

// The process-wide writer on standard error that the list widget writes
// through (the name stderr itself is a C macro). Closing it closes standard
// error.
BellSkipper& Stderr();

}  // namespace trel::ui

#endif  // TREL_UI_WRITER_H_
