// The terminal the list widget reads from.
#ifndef TREL_UI_TERMINAL_H_
#define TREL_UI_TERMINAL_H_

#include <termios.h>

#include <memory>
#include <string>

#include "base/result.h"

namespace trel::ui {

// Raw input on a terminal descriptor for the life of the object: no echo,
// no line editing, no signals from Ctrl-C (it arrives as a byte), one byte
// at a time. Output processing stays on, so "\n" still starts a new line.
// The previous mode is restored by Restore() or the destructor, whichever
// comes first. Does not own the descriptor.
class RawMode {
 public:
  // Error: "tcgetattr: ..." or "tcsetattr: ...".
  static base::Result<std::unique_ptr<RawMode>> Enable(int fd);
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  base::Status Restore();

 private:
  RawMode(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  int fd_;
  termios saved_;
  bool restored_ = false;
};

// A terminal made the process's standard input for one prompt.
//
// When standard input is a terminal and standard output or standard error
// is one too, nothing is prepared and restoring does nothing. Otherwise the
// terminal device at `tty_path` is opened for reading (error "error
// allocating terminal: ..."), put into raw mode (error "error making raw
// terminal: ..."; the device is closed again) and made standard input.
// Restoring puts the previous standard input back, restores the device's
// mode and closes it, in that order; the destructor restores when Restore()
// was not called. Swaps the process-wide standard input: one at a time.
class PreparedTerminal {
 public:
  static base::Result<std::unique_ptr<PreparedTerminal>> Prepare(
      const std::string& tty_path = "/dev/tty");
  ~PreparedTerminal();
  PreparedTerminal(const PreparedTerminal&) = delete;
  PreparedTerminal& operator=(const PreparedTerminal&) = delete;

  // True when a device was opened (standard input was replaced).
  bool active() const { return tty_fd_ >= 0; }
  base::Status Restore();

 private:
  PreparedTerminal() = default;
  int tty_fd_ = -1;
  int saved_stdin_ = -1;
  std::unique_ptr<RawMode> raw_;
};

}  // namespace trel::ui

#endif  // TREL_UI_TERMINAL_H_
