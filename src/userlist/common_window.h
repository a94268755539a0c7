// A reader made for the common form of a window of the user list, several
// times faster than the general decoder (decoder.h) because it knows the
// records' shape: it reads the text straight, without the parser's walk,
// into records it reuses from window to window.
//
// It gives up (returns false) on anything outside that form, however valid,
// and the caller then reads the window with the general decoder, whose
// result and errors are the only ones that count. So every window it does
// read must read to what the general decoder would make of it: the tests of
// tests/userlist compare the two on bodies of both kinds.
#ifndef TREL_USERLIST_COMMON_WINDOW_H_
#define TREL_USERLIST_COMMON_WINDOW_H_

#include <cstddef>
#include <string_view>
#include <vector>

#include "userlist/posix_users.h"

namespace trel::userlist::decoding {

// Reads `text`, a window as user_list_windows.h cuts it ("[", entries, "]",
// nothing after), into (*users)[0, *count): records already in *users are
// overwritten field by field (their storage reused), more are appended, and
// those past *count are left as they are, to be reused next time.
//
// The common form: valid JSON of valid UTF-8 (the caller's parser must have
// checked the UTF-8, which this reader does not); each entry an object; each
// member named exactly as its field (no escapes, no other case) at most once
// in its object, its value of the field's type and not null, numbers
// integers written without fraction or exponent and within the field's
// range; strings without escapes. Members the records do not know may hold
// any value without escapes or exponents, up to 32 levels deep. False
// otherwise, with the records in no particular state.
bool ReadCommonWindow(std::string_view text, std::vector<PosixUser>* users, size_t* count);

}  // namespace trel::userlist::decoding

#endif  // TREL_USERLIST_COMMON_WINDOW_H_
