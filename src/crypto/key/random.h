// Random sources: the platform's cryptographic source by default, a fixed
// one in tests.
#ifndef TREL_CRYPTO_KEY_RANDOM_H_
#define TREL_CRYPTO_KEY_RANDOM_H_

#include <cstdint>
#include <functional>
#include <span>

#include "base/result.h"

namespace trel::crypto {

// Fills the whole span or fails; a failure leaves the span's content unspecified.
using RandomSource = std::function<base::Status(std::span<uint8_t> out)>;

// OpenSSL's RAND_bytes. Thread-safe. Error: "random source failure".
const RandomSource& SystemRandom();

}  // namespace trel::crypto

#endif  // TREL_CRYPTO_KEY_RANDOM_H_
