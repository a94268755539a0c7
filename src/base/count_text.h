// A count with its noun, for the lines people read: "1 user", "2 users".
#ifndef TREL_BASE_COUNT_TEXT_H_
#define TREL_BASE_COUNT_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace trel::base {

// "<n> <singular>" when n is 1, else "<n> <plural>" (by default the
// singular with an "s").
std::string CountOf(uint64_t n, std::string_view singular, std::string_view plural = {});

}  // namespace trel::base

#endif  // TREL_BASE_COUNT_TEXT_H_
