// The lookup index as the name service module reads it: any bytes either
// fail to open or answer every lookup without reading outside them, every
// entry a lookup returns carries the key asked for, and none carries an ID
// below the header's minimums (so never 0).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nssindex/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read past the end is caught.
  std::vector<uint8_t> bytes(data, data + size);
  trel_nss_index idx;
  if (trel_nss_open(&idx, bytes.data(), bytes.size()) != 0) return 0;
  if (idx.min_uid == 0 || idx.min_gid == 0) std::abort();
  static_cast<void>(trel_nss_replaced(&idx));
  static_cast<void>(trel_nss_expired(&idx, 1767225600));
  trel_nss_user_view u, again;
  trel_nss_group_view g, g2;
  // Bounded, so that a huge claimed count costs no more than a small one.
  const uint32_t users = idx.user_count < 256 ? idx.user_count : 256;
  const uint32_t groups = idx.group_count < 256 ? idx.group_count : 256;
  for (uint32_t i = 0; i < users; ++i) {
    if (trel_nss_user_at(&idx, i, &u) != 0) continue;
    if (u.uid < idx.min_uid || u.gid < idx.min_gid) std::abort();
    if (trel_nss_user_by_name(&idx, u.name, &again) == 0 && std::strcmp(again.name, u.name) != 0) {
      std::abort();
    }
    if (trel_nss_user_by_uid(&idx, u.uid, &again) == 0 && again.uid != u.uid) std::abort();
    for (uint32_t k = 0; k < u.groups_count && k < 64; ++k) {
      if (trel_nss_user_group(&idx, &u, k, &g) == 0 && g.gid < idx.min_gid) std::abort();
    }
  }
  for (uint32_t i = 0; i < groups; ++i) {
    if (trel_nss_group_at(&idx, i, &g) != 0) continue;
    if (g.gid < idx.min_gid) std::abort();
    if (trel_nss_group_by_name(&idx, g.name, &g2) == 0 && std::strcmp(g2.name, g.name) != 0) {
      std::abort();
    }
    if (trel_nss_group_by_gid(&idx, g.gid, &g2) == 0 && g2.gid != g.gid) std::abort();
    for (uint32_t k = 0; k < g.members_count && k < 64; ++k) {
      static_cast<void>(trel_nss_member_name(&idx, &g, k));
    }
  }
  if (trel_nss_user_by_name(&idx, "alice", &u) == 0 && u.uid < idx.min_uid) std::abort();
  if (trel_nss_user_by_uid(&idx, 0, &u) == 0) std::abort();
  if (trel_nss_group_by_gid(&idx, 0, &g) == 0) std::abort();
  static_cast<void>(trel_nss_group_by_gid(&idx, 1000, &g));
  static_cast<void>(trel_nss_check_all(&idx));
  return 0;
}
