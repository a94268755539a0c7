// Byte buffers for secrets (passwords, private key bytes, derived keys):
// wiped with OPENSSL_cleanse when released or overwritten. Move-only, so a
// secret is never copied by accident; Clone() copies on purpose.
#ifndef TREL_CRYPTO_KEY_SECRET_H_
#define TREL_CRYPTO_KEY_SECRET_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace trel::crypto {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n);
  explicit SecretBytes(std::string_view bytes);
  ~SecretBytes();
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  SecretBytes Clone() const { return SecretBytes(view()); }

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const {
    return std::string_view(reinterpret_cast<const char*>(data_), size_);
  }
  // Drops the last bytes (wiping them); n <= size().
  void Truncate(size_t n);
  // Wipes and frees.
  void Clear();

  bool operator==(const SecretBytes& other) const;

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace trel::crypto

#endif  // TREL_CRYPTO_KEY_SECRET_H_
