/*
 * Puts a count before its noun, with only 1 taking the singular: CountOf(0, "user") gives "0
 * users".
 */
#include "base/count_text.h"

namespace trel::base {

std::string CountOf(uint64_t n, std::string_view singular, std::string_view plural) {
  std::string out = std::to_string(n);
  out += ' ';
  if (n == 1) {
    out += singular;
  } else if (plural.empty()) {
    out += singular;
    out += 's';
  } else {
    out += plural;
  }
  return out;
}

}  // namespace trel::base
