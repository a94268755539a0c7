// SSH agent answers (the bytes after the length prefix): identities answers
// and sign responses decode to values that re-encode to the same bytes, or
// to an error; never a crash or a large allocation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crypto/sshagent/wire.h"
#include "crypto/sshutil/wire.h"

namespace agent = trel::crypto::sshagent;
namespace wire = trel::crypto::sshutil;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view message(reinterpret_cast<const char*>(data), size);
  if (auto keys = agent::DecodeIdentitiesAnswer(message); keys.ok()) {
    std::string again(1, static_cast<char>(agent::kIdentitiesAnswer));
    wire::AppendUint32(&again, static_cast<uint32_t>(keys->size()));
    for (const auto& k : *keys) {
      if (k.key.format.empty()) std::abort();
      wire::AppendString(&again, k.key.blob);
      wire::AppendString(&again, k.comment);
    }
    if (again != message) std::abort();
  }
  if (auto sig = agent::DecodeSignResponse(message); sig.ok()) {
    std::string inner;
    wire::AppendString(&inner, sig->format);
    wire::AppendString(&inner, sig->blob);
    inner += sig->rest;
    std::string again(1, static_cast<char>(agent::kSignResponse));
    wire::AppendString(&again, inner);
    if (again != message) std::abort();
  }
  return 0;
}
