// The reading rules of user-list bodies applied the plain way: parse the
// whole document, then look each field up with base/json.h. The daemon's
// one-pass decoder must agree with it on every body, records and errors.
#ifndef TREL_TESTS_SYNC_POSIX_USERS_REFERENCE_H_
#define TREL_TESTS_SYNC_POSIX_USERS_REFERENCE_H_

#include <string>
#include <string_view>

#include "base/result.h"
#include "sync/posix_users.h"

namespace trel::sync {

base::Result<PosixUsers> DecodePosixUsersFromDocument(std::string_view body);

// Every field of the records, one per line, for comparisons in tests.
std::string DescribePosixUsers(const PosixUsers& users);

}  // namespace trel::sync

#endif  // TREL_TESTS_SYNC_POSIX_USERS_REFERENCE_H_
