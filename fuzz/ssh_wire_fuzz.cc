// SSH wire decoding: public key and certificate blobs, their conversion,
// the same bytes as an agent's key, and the plain reader's primitives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/keyutil/keyutil.h"
#include "crypto/sshutil/sshutil.h"
#include "crypto/sshutil/wire.h"

using namespace trel::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view blob(reinterpret_cast<const char*>(data), size);
  auto key = sshutil::ParsePublicKey(blob);
  if (key.ok()) {
    if (!*key) std::abort();
    (void)sshutil::CryptoPublicKey(*key);
    (void)keyutil::ExtractKey(*key);
  }
  // Built from the raw bytes even when ParsePublicKey refused them, so the conversion meets
  // malformed blobs too.
  auto agent = std::make_shared<const sshutil::AgentKey>("", std::string(blob), "");
  (void)sshutil::CryptoPublicKey(agent);

  sshutil::WireReader r(blob);
  for (int i = 0; i < 64 && !r.empty(); ++i) {
    std::string_view v;
    size_t before = r.rest().size();
    // The primitives take turns: i = 0 reads a string, 1 an mpint, 2 three raw bytes, 3 a string
    // again.
    bool ok = (i % 3 == 0) ? r.ReadString(&v) : (i % 3 == 1) ? r.ReadMpint(&v) : r.ReadBytes(3, &v);
    if (ok && (v.size() > before || r.rest().size() > before)) std::abort();
    // A failed read must consume nothing: if ReadBytes(3) fails with 2 bytes left, rest() must
    // still hold 2.
    if (!ok && r.rest().size() != before) std::abort();
    if (!ok) break;
  }
  return 0;
}
