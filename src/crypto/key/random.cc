/*
 * Fills a span from OpenSSL in chunks, since RAND_bytes counts in int: 3 GiB takes INT_MAX bytes
 * first, then the rest. Empty spans succeed at once.
 */
#include "crypto/key/random.h"

#include <openssl/rand.h>

#include <climits>

namespace trel::crypto {

const RandomSource& SystemRandom() {
  static const RandomSource source = [](std::span<uint8_t> out) -> base::Status {
    while (!out.empty()) {
      int n = out.size() > INT_MAX ? INT_MAX : static_cast<int>(out.size());
      if (RAND_bytes(out.data(), n) != 1) return base::Error("random source failure");
      out = out.subspan(n);
    }
    return base::Status::Ok();
  };
  return source;
}

}  // namespace trel::crypto
