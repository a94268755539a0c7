/*
 * Decodes and builds SSH wire values over a view that shrinks from the front as it is read. The
 * fixed-size reads and ReadBytes compare the length left before touching anything, so they fail
 * without moving. ReadString and ReadMpint combine those reads and put the saved view back when a
 * later step fails.
 */
#include "crypto/sshutil/wire.h"

namespace trel::crypto::sshutil {

bool WireReader::ReadByte(uint8_t* out) {
  if (data_.empty()) return false;
  *out = static_cast<uint8_t>(data_[0]);
  data_.remove_prefix(1);
  return true;
}

bool WireReader::ReadBool(bool* out) {
  uint8_t b;
  if (!ReadByte(&b)) return false;
  *out = b != 0;
  return true;
}

bool WireReader::ReadUint32(uint32_t* out) {
  if (data_.size() < 4) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(data_.data());
  *out = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  data_.remove_prefix(4);
  return true;
}

bool WireReader::ReadUint64(uint64_t* out) {
  if (data_.size() < 8) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(data_.data());
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  *out = v;
  data_.remove_prefix(8);
  return true;
}

bool WireReader::ReadBytes(size_t n, std::string_view* out) {
  if (data_.size() < n) return false;
  *out = data_.substr(0, n);
  data_.remove_prefix(n);
  return true;
}

bool WireReader::ReadString(std::string_view* out) {
  std::string_view saved = data_;
  uint32_t len;
  // ReadUint32 has already taken the prefix when ReadBytes fails, as with a length of 10 and 3
  // bytes left, hence the restore.
  if (!ReadUint32(&len) || !ReadBytes(len, out)) {
    data_ = saved;
    return false;
  }
  return true;
}

bool WireReader::ReadMpint(std::string_view* out) {
  std::string_view saved = data_;
  std::string_view v;
  if (!ReadString(&v)) return false;
  // A set top bit marks a negative number: content 80 is refused, while 00 80 passes and yields
  // 80.
  if (!v.empty() && (static_cast<uint8_t>(v[0]) & 0x80)) {
    data_ = saved;
    return false;
  }
  while (!v.empty() && v[0] == 0) v.remove_prefix(1);
  *out = v;
  return true;
}

void AppendUint32(std::string* out, uint32_t v) {
  out->push_back(static_cast<char>(v >> 24));
  out->push_back(static_cast<char>(v >> 16));
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v));
}

void AppendString(std::string* out, std::string_view s) {
  AppendUint32(out, static_cast<uint32_t>(s.size()));
  out->append(s);
}

}  // namespace trel::crypto::sshutil
