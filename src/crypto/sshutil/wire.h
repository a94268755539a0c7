// The SSH wire encoding (RFC 4251 section 5): big-endian integers and
// length-prefixed strings. Every read is checked against the bytes left, and
// strings are views into the input, so a hostile length never allocates.
#ifndef TREL_CRYPTO_SSHUTIL_WIRE_H_
#define TREL_CRYPTO_SSHUTIL_WIRE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace trel::crypto::sshutil {

// Reads from a view it does not own; the input must outlive the reader and
// the views it returns. A failed read returns false and leaves the reader
// where it was. Not thread-safe (one reader per thread).
class WireReader {
 public:
  explicit WireReader(std::string_view data) : data_(data) {}

  bool ReadByte(uint8_t* out);
  bool ReadBool(bool* out);
  bool ReadUint32(uint32_t* out);
  bool ReadUint64(uint64_t* out);
  // A uint32 length, then that many bytes.
  bool ReadString(std::string_view* out);
  // An mpint: a string holding a two's-complement big-endian integer. Only
  // non-negative values are accepted; `out` is the magnitude without its
  // leading zero bytes.
  bool ReadMpint(std::string_view* out);
  // `n` raw bytes.
  bool ReadBytes(size_t n, std::string_view* out);

  bool empty() const { return data_.empty(); }
  std::string_view rest() const { return data_; }

 private:
  std::string_view data_;
};

// Appends `v`, big-endian.
void AppendUint32(std::string* out, uint32_t v);
// Appends a "string": its length as a uint32, then its bytes.
void AppendString(std::string* out, std::string_view s);

}  // namespace trel::crypto::sshutil

#endif  // TREL_CRYPTO_SSHUTIL_WIRE_H_
