// Upper bounds on the work a key file can ask for. A hostile file could
// otherwise keep a caller busy for hours (iteration counts, bcrypt rounds)
// or exhaust memory (scrypt). The bounds sit well above what the usual
// tools write: openssl 2048 PBKDF2 iterations, ssh-keygen 16 bcrypt rounds,
// cosign scrypt with 32 MiB.
#ifndef TREL_CRYPTO_PEM_KEYS_LIMITS_H_
#define TREL_CRYPTO_PEM_KEYS_LIMITS_H_

#include <cstdint>

namespace trel::crypto::pem {

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
// Fuzzing explores the decoders, not the cost of the key derivations.
inline constexpr int64_t kMaxPbkdf2Iterations = 1000;
inline constexpr uint32_t kMaxBcryptRounds = 2;
inline constexpr uint64_t kScryptMaxMem = 2ull << 20;
#else
inline constexpr int64_t kMaxPbkdf2Iterations = 10'000'000;
inline constexpr uint32_t kMaxBcryptRounds = 256;
inline constexpr uint64_t kScryptMaxMem = 256ull << 20;
#endif

}  // namespace trel::crypto::pem

#endif  // TREL_CRYPTO_PEM_KEYS_LIMITS_H_
