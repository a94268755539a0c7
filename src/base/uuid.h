// UUIDs: parsing in four text forms, canonical text, random version 4.
#ifndef TREL_BASE_UUID_H_
#define TREL_BASE_UUID_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace trel::base {

class Uuid {
 public:
  Uuid() = default;
  explicit Uuid(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Accepts, by length: 36 canonical (hyphens at 8, 13, 18, 23); 45
  // "urn:uuid:" (any case) + canonical; 38 canonical between two unexamined
  // characters (braces); 32 hex digits. Hex digits of either case; version
  // and variant bits are not checked.
  // Errors: "invalid UUID length: %d", "invalid urn prefix: %q" (the first
  // nine characters), "invalid UUID format".
  static Result<Uuid> Parse(std::string_view text);

  // A random version-4 UUID from the kernel's random source. Error: the
  // getrandom system call's.
  static Result<Uuid> NewRandom();

  // xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx in lower case.
  std::string ToString() const;
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }

  friend bool operator==(const Uuid&, const Uuid&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace trel::base

#endif  // TREL_BASE_UUID_H_
