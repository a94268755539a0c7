// Reading a user-list body while it arrives, in bounded memory: the body is
// cut into windows of whole users as its pieces come (the outline scan of
// user_list_windows.h, carrying its state from piece to piece), each window
// is decoded by one reused parser, and each user is handed on at once.
//
// The result is DecodePosixUsers's for the same bytes: the same users in the
// same order, or the same error text. A body of another shape than the
// usual one (user_list_windows.h), and the wording of a syntax error, need
// the whole text: they are read from the spill file, a copy of the body the
// caller keeps on disk (SpillFile).
#ifndef TREL_USERLIST_USER_LIST_STREAM_H_
#define TREL_USERLIST_USER_LIST_STREAM_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "userlist/posix_users.h"
#include "userlist/spill_file.h"

namespace trel::userlist {

// The bounds of one reading. Memory stays within a few times
// window_bytes + max_user_bytes, whatever the body.
struct StreamLimits {
  // Users are decoded in windows of at least this much text.
  size_t window_bytes = size_t{1} << 20;
  // A larger user fails the reading: "user at index <i> exceeds the limit
  // of <size>" (also when it holds more than max_user_values objects and
  // arrays).
  size_t max_user_bytes = size_t{8} << 20;
  // Or at least this many objects and arrays: a record of each is larger
  // than its text ("{}"), so the count bounds the records a window makes.
  size_t window_values = size_t{1} << 16;
  // A user with more objects and arrays fails as a larger one does.
  size_t max_user_values = size_t{1} << 16;
  // Brackets open at once inside a user; more fail the reading: "value at
  // user index <i> nested deeper than <n> levels".
  size_t max_depth = 10000;
  // A body of an unusual shape is read whole from the spill file up to this
  // size and this many objects and arrays; a larger one fails: "user list
  // of unusual shape exceeds the limit of <size>", "user list of unusual
  // shape holds more than <n> objects and arrays".
  size_t max_whole_bytes = size_t{16} << 20;
  size_t max_whole_values = size_t{1} << 17;
};

class UserListReader {
 public:
  // Receives each user, in order; may move from it. Its error ends the
  // reading and comes back from Feed or Finish unchanged.
  using UserFn = std::function<base::Status(PosixUser& user)>;

  // `spill` (not owned, must outlive the reader) holds the body read so
  // far, up to the piece being fed and that piece included: the caller
  // appends each piece to it before feeding it.
  UserListReader(const SpillFile* spill, StreamLimits limits, UserFn on_user);
  ~UserListReader();
  UserListReader(const UserListReader&) = delete;
  UserListReader& operator=(const UserListReader&) = delete;

  // The next piece of the body. Errors: only on_user's; the body's own
  // failures wait for Finish, since bad syntax further on outranks them.
  base::Status Feed(std::string_view piece);

  // What the body turned out to be, once it ended.
  enum class Outcome {
    kDone,  // every user was handed on
    // Users were handed on, but the body has an unusual shape after all (a
    // member after the list) and is to be read whole: the caller drops what
    // it got and calls ReadWhole.
    kReadWhole,
  };
  // Errors: DecodePosixUsers's for the body, the bounds above (after
  // syntax errors, which outrank them), on_user's, the spill file's.
  base::Result<Outcome> Finish();

  // Reads the spill file whole (within max_whole_bytes) and hands its users
  // on. Errors: as Finish.
  base::Status ReadWhole();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace trel::userlist

#endif  // TREL_USERLIST_USER_LIST_STREAM_H_
