// The reading rules of user-list bodies applied the plain way: parse the
// whole document, then look each field up with base/json.h. The daemon's
// one-pass decoder must agree with it on every body, records and errors,
// except where one object has several keys naming the same field without
// regard to case: the lookup takes the exact key, else the first in sorted
// order, while the decoder takes the last in the body.
#ifndef TREL_TESTS_USERLIST_POSIX_USERS_REFERENCE_H_
#define TREL_TESTS_USERLIST_POSIX_USERS_REFERENCE_H_

#include <string>
#include <string_view>

#include "base/result.h"
#include "userlist/posix_users.h"

namespace trel::userlist {

base::Result<PosixUsers> DecodePosixUsersFromDocument(std::string_view body);

// Whether `body` is valid JSON with an object holding two different member
// names that are equal without regard to ASCII case (the bodies on which the
// two readings may differ).
bool HasNamesEqualWithoutCase(std::string_view body);

// Every field of the records, one per line, for comparisons in tests.
std::string DescribePosixUsers(const PosixUsers& users);

}  // namespace trel::userlist

#endif  // TREL_TESTS_USERLIST_POSIX_USERS_REFERENCE_H_
