// A synthetic user-list body of the shape bench/gen_users.py writes.
#ifndef TREL_BENCH_USER_BODY_H_
#define TREL_BENCH_USER_BODY_H_

#include <string>

namespace trel::bench {

std::string MakeUserBody(int users);

}  // namespace trel::bench

#endif  // TREL_BENCH_USER_BODY_H_
