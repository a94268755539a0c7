// The ordinary text form of a double.
#ifndef TREL_BASE_FLOAT_TEXT_H_
#define TREL_BASE_FLOAT_TEXT_H_

#include <string>

namespace trel::base {

// The shortest form that reads back exactly, in exponent notation when the
// decimal exponent is below -4 or at least 6 (with a sign and at least two
// exponent digits): 1e+06, 123456, 0.5, 1e-05, 3.14, -0, +Inf, -Inf, NaN.
std::string FormatFloat(double v);

}  // namespace trel::base

#endif  // TREL_BASE_FLOAT_TEXT_H_
