/*
 * Gives each heap buffer one owner at a time: moves empty the source, and the destructor and move
 * assignment both go through Clear, which wipes before freeing.
 */
#include "crypto/key/secret.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

namespace trel::crypto {

SecretBytes::SecretBytes(size_t n) : data_(n ? new uint8_t[n]() : nullptr), size_(n) {}

SecretBytes::SecretBytes(std::string_view bytes) : SecretBytes(bytes.size()) {
  // An empty view may hold a null pointer, which memcpy must not get.
  if (size_) std::memcpy(data_, bytes.data(), size_);
}

SecretBytes::~SecretBytes() { Clear(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    Clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SecretBytes::Truncate(size_t n) {
  // The storage is kept, so pointers from data() stay valid after a cut.
  if (n >= size_) return;
  OPENSSL_cleanse(data_ + n, size_ - n);
  size_ = n;
}

void SecretBytes::Clear() {
  if (data_) {
    // The whole allocation: Truncate may have shrunk size_ below it, but the
    // dropped tail was wiped then.
    OPENSSL_cleanse(data_, size_);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
}

bool SecretBytes::operator==(const SecretBytes& other) const {
  // CRYPTO_memcmp takes the same time wherever the bytes differ; the lengths are compared openly.
  return size_ == other.size_ && (size_ == 0 || CRYPTO_memcmp(data_, other.data_, size_) == 0);
}

}  // namespace trel::crypto
